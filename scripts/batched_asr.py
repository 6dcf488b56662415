# Batched speech-to-text for the "PyBatchedAsr" modules: one streaming speech-to-text model and
# its codec serve `batch_size` clients, stepped once per 80 ms frame for the whole batch.
#
# The server calls `init(batch_size, config)` once with the module's `py` table, then, from one
# thread with the interpreter lock held, `step(batch_pcm, flags_out, tokens_out, extra_heads,
# updates)` on the returned ASRService for every iteration of its model loop. The four arrays
# are the server's own memory, handed over at every call: results are written into them in
# place. `updates` holds one code per client: 0 no data, -1 a new frame, -2 reset, n > 0 the
# client's marker with n frames still queued before it.

import dataclasses
import enum
import pathlib
from typing import Optional

import numpy as np
import pydantic
import torch

from zorvi.models import loaders
from zorvi.models.lm import LMGen


class MaskFlags(enum.IntEnum):
    ACTIVE = 1  # the user is active and sending audio
    MARKER_RECEIVED = 2  # the user has sent the end-of-stream marker, recognition still runs
    IS_EOS = 4  # the marker has been sent back: end of stream


class UpdateFlags(enum.IntEnum):
    NODATA = 0  # no data for the user in this step
    ACTIVE = -1  # the user is active and sending audio
    RESET = -2  # the user must be reset


class Config(pydantic.BaseModel):
    log_folder: pathlib.Path = pathlib.Path.home() / "tmp/tts-service"
    hf_repo: str = loaders.DEFAULT_REPO
    yeno_weight: Optional[pathlib.Path] = None
    zorvi_weight: pathlib.Path = (pathlib.Path.home() / "models/zorvi/zorvi_b1d046da_445" /
                                  "checkpoint.safetensors")
    config_path: pathlib.Path = (pathlib.Path.home() / "models/zorvi/zorvi_b1d046da_445" /
                                 "config.json")
    tokenizer: pathlib.Path = (pathlib.Path.home() / "models/yeno" /
                               "tokenizer-e351c8d8-checkpoint125.safetensors")
    asr_delay_in_tokens: int = 32
    device: str = "cuda"
    temp: float = 0.0
    debug: bool = False


@dataclasses.dataclass
class ClientState:
    is_complete: bool = False  # the marker has been received
    active: bool = False  # the client takes part in the model step
    offset: int = 0  # steps run since the client's reset
    real_end: int = 0  # the offset at which the client's recognition is complete

    def reset(self):
        self.is_complete = False
        self.active = False
        self.offset = 0
        self.real_end = 0


@dataclasses.dataclass
class ASRService:
    batch_size: int
    lm: object
    yeno: object
    asr_delay_in_tokens: int
    device: str = "cuda"
    temp: float = 0.0
    debug: bool = False
    clients: list = dataclasses.field(default_factory=list)

    def __post_init__(self):
        self.lm_gen = LMGen(self.lm, temp_text=self.temp)
        self.lm_gen.streaming_forever(self.batch_size)
        self.yeno.streaming_forever(self.batch_size)
        self.clients = [ClientState() for _ in range(self.batch_size)]
        print("warming up...")
        all_active = torch.ones(self.batch_size, dtype=torch.bool, device=self.device)
        for _ in range(3):
            self.yeno.set_exec_mask(all_active)
            self.lm_gen.set_exec_mask(all_active)
            silence = torch.zeros(self.batch_size, 1, self.yeno.frame_size, dtype=torch.float32,
                                  device=self.device)
            codes = self.yeno.encode(silence)
            assert self.lm_gen.step(codes) is not None
        print("ready to roll !")

    @torch.no_grad()
    def step(self, batch_pcm: np.ndarray, flags_out: np.ndarray, tokens_out: np.ndarray,
             extra_heads: np.ndarray, updates: list) -> None:
        reset_mask = torch.zeros(self.batch_size, dtype=torch.bool)
        for b, update in enumerate(updates):
            client = self.clients[b]
            if update == UpdateFlags.NODATA:
                client.active = False
                flags_out[b] = 0
            elif update == UpdateFlags.ACTIVE:
                client.active = True
                flags_out[b] = MaskFlags.ACTIVE
            elif update == UpdateFlags.RESET:
                client.reset()
                flags_out[b] = MaskFlags.ACTIVE
                reset_mask[b] = True
                client.active = True
            else:
                client.is_complete = True
                flags_out[b] = MaskFlags.MARKER_RECEIVED
                # Two steps of padding so that the recognition is complete.
                client.real_end = client.offset + update + self.asr_delay_in_tokens + 2

        exec_mask = torch.tensor([c.active for c in self.clients], dtype=torch.bool,
                                 device=self.device)
        if reset_mask.any():
            reset_mask = reset_mask.to(self.device)
            self.lm_gen.reset_streaming(reset_mask=reset_mask)
            self.yeno.reset_streaming(reset_mask=reset_mask)
        if not exec_mask.any():
            return
        self.lm_gen.set_exec_mask(exec_mask)
        self.yeno.set_exec_mask(exec_mask)

        frame_size = self.yeno.frame_size
        pcm = torch.from_numpy(batch_pcm).to(self.device).view(self.batch_size, frame_size)
        assert pcm.shape[-1] % frame_size == 0, "batch_pcm length must be a multiple of frame_size"
        pcm = pcm[:, None, :]
        codes = self.yeno.encode(pcm)
        text_tokens, heads = self.lm_gen.step_with_extra_heads(codes)
        heads = torch.stack(heads, dim=0)[..., 0, 0]  # [heads, batch]
        extra_heads[:] = heads.transpose(0, 1).to(torch.float32).cpu().numpy()
        tokens_out[:] = text_tokens[:, 0, 0].cpu().numpy()

        for b, client in enumerate(self.clients):
            if not client.active:
                continue
            client.offset += 1
            if client.is_complete and client.offset >= client.real_end:
                client.active = False
                flags_out[b] = MaskFlags.IS_EOS


def init(batch_size: int, config_override: dict) -> ASRService:
    config = Config(**config_override)
    config.log_folder.mkdir(parents=True, exist_ok=True)
    print("retrieving checkpoint...")
    checkpoint_info = loaders.CheckpointInfo.from_hf_repo(
        config.hf_repo, zorvi_weights=config.zorvi_weight, yeno_weights=config.yeno_weight,
        config_path=config.config_path, tokenizer=config.tokenizer)
    print("done.")
    assert checkpoint_info.model_id is not None
    print("loading yeno...")
    yeno = checkpoint_info.get_yeno(device=config.device)
    print("yeno loaded.")
    print("loading zorvi...")
    lm = checkpoint_info.get_zorvi(device=config.device, dtype=torch.bfloat16)
    print("zorvi loaded.")
    return ASRService(batch_size=batch_size, temp=config.temp, lm=lm, yeno=yeno,
                      asr_delay_in_tokens=config.asr_delay_in_tokens, device=config.device,
                      debug=config.debug)
