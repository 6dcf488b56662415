"""The built-in batched_asr.py called directly on the stand-in packages (tests/py_stand_in):
which clients its step runs, the flags it writes, and the contract checks that make it raise."""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before torch: the machine may be shared

import sys
import unittest

import numpy as np

from builtin_scripts import STAND_IN, load_builtin_script

sys.path.insert(0, str(STAND_IN))

import torch  # noqa: E402

from zorvi.models import loaders  # noqa: E402

FRAME = 1920


script = load_builtin_script("batched_asr.py")


class Arrays:
    """The server's four arrays, filled with markers so that untouched values show."""

    def __init__(self, batch):
        self.pcm = np.zeros(batch * FRAME, np.float32)
        self.flags = np.full(batch, 9, np.uint8)
        self.tokens = np.full(batch, 77, np.uint32)
        self.heads = np.full((batch, 4), -1.0, np.float32)

    def step(self, service, updates):
        service.step(self.pcm, self.flags, self.tokens, self.heads, list(updates))
        return list(self.flags)

    def row(self, b, level):
        self.pcm[b * FRAME:(b + 1) * FRAME] = level


class BatchedAsrScript(unittest.TestCase):
    def setUp(self):
        torch.set_num_threads(1)

    def service(self, batch=3, **settings):
        return script.init(batch, {"device": "cpu", "asr_delay_in_tokens": 32,
                                   "log_folder": f"/tmp/zorvi-basr-{os.getpid()}", **settings})

    def test_all_zero_updates_skip_the_models(self):
        service = self.service()
        warm_steps = service.lm_gen.steps
        a = Arrays(3)
        self.assertEqual(a.step(service, [0, 0, 0]), [0, 0, 0])
        self.assertEqual(service.lm_gen.steps, warm_steps)
        self.assertEqual(list(a.tokens), [77] * 3)
        self.assertTrue((a.heads == -1.0).all())

    def test_reset_steps_the_old_row_with_flag_1(self):
        service = self.service()
        a = Arrays(3)
        a.row(0, 20 / 128)
        a.row(1, 30 / 128)
        self.assertEqual(a.step(service, [-1, -1, 0]), [1, 1, 0])
        self.assertEqual(a.step(service, [-2, 0, 0]), [1, 0, 0])  # row 0 as it was
        self.assertEqual(a.tokens[0], 20)
        self.assertEqual(service.lm_gen.resets[-1].tolist(), [True, False, False])
        self.assertEqual(service.yeno.resets[-1].tolist(), [True, False, False])
        self.assertEqual(service.lm_gen.exec_mask.tolist(), [True, False, False])
        self.assertEqual(service.clients[0].offset, 1)
        np.testing.assert_allclose(a.heads[0], [0, 1, 2, 3])
        np.testing.assert_allclose(a.heads[1], [0.1, 1.1, 2.1, 3.1])  # from the earlier step

    def test_a_marker_ends_the_stream_at_its_real_end(self):
        service = self.service(batch=1)
        a = Arrays(1)
        a.step(service, [-2])
        service.clients[0].offset = 10
        self.assertEqual(a.step(service, [3]), [2])
        self.assertEqual(service.clients[0].real_end, 47)  # 10 + 3 + 32 + 2
        flags = [a.step(service, [-1])[0] for _ in range(47 - 11)]
        self.assertEqual(flags, [1] * 35 + [4])
        self.assertEqual(service.clients[0].offset, 47)
        self.assertFalse(service.clients[0].active)

    def test_step_contract_faults_raise(self):
        service = self.service(batch=2)
        with self.assertRaises(RuntimeError):  # rows of another length
            service.step(np.zeros(2 * 1000, np.float32), np.zeros(2, np.uint8),
                         np.zeros(2, np.uint32), np.zeros((2, 4), np.float32), [-1, -1])
        loaders._lm_kwargs["extra_heads"] = 3
        try:
            service = self.service(batch=2)
        finally:
            loaders._lm_kwargs["extra_heads"] = 4
        with self.assertRaises(ValueError):
            Arrays(2).step(service, [-1, -1])

    def test_settings(self):
        self.assertEqual(self.service().asr_delay_in_tokens, 32)
        self.assertEqual(self.service(asr_delay_in_tokens=5).asr_delay_in_tokens, 5)
        with self.assertRaises(Exception):
            self.service(asr_delay_in_tokens="soon")


if __name__ == "__main__":
    unittest.main()
