"""The streaming generator of the stand-in: the text token of a batch entry is its first audio
code, and extra head h of entry b is h + b / 10. It records what it was asked, for the tests."""

import torch


class LMGen:
    def __init__(self, lm, temp_text=0.0, **kwargs):
        self.lm = lm
        self.temp_text = temp_text
        self.exec_mask = None
        self.resets = []
        self.steps = 0

    def streaming_forever(self, batch_size):
        self.batch_size = batch_size

    def set_exec_mask(self, mask):
        self.exec_mask = mask.clone()

    def reset_streaming(self, reset_mask=None):
        self.resets.append(reset_mask.clone())

    def step(self, codes):
        self.steps += 1
        return codes[:, :1, :].clone()

    def step_with_extra_heads(self, codes):
        self.steps += 1
        batch = codes.shape[0]
        rows = torch.arange(batch, dtype=torch.float32).view(batch, 1, 1) / 10
        heads = [h + rows.expand(batch, 1, 2) for h in range(self.lm.extra_heads)]
        return codes[:, :1, :].clone(), heads
