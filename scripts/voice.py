# Voice embedding for the Python text-to-speech WebSocket: one 10-second voice sample at
# 24 kHz is denoised below 8 kHz, brought to a fixed loudness and encoded by the codec into its
# continuous latent, which the server returns to the client as its "Voice" message.
#
# The server calls `init(config)` once with the module's `py` table and then `run_one(pcm)` on
# the returned Processor, one call at a time, holding the interpreter lock for the whole call.
#
# The denoiser's weights come from `py`: `denoiser_weight` names a local file, or
# `denoiser_url` with `denoiser_sha256` fetches one into PyTorch's hub cache, checked against
# the hash before it is loaded. Nothing is downloaded without a hash.

import hashlib
import math
import pathlib
import time
from typing import Optional

import julius
import numpy as np
import pydantic
import torch
import torchaudio.transforms
from torch import nn
from torch.nn import functional as F

from zorvi.models import loaders

SAMPLE_RATE = 24000
DENOISER_RATE = 16000


class Config(pydantic.BaseModel):
    log_folder: pathlib.Path = pathlib.Path.home() / "tmp/tts-service"
    hf_repo: str = loaders.DEFAULT_REPO
    yeno_weight: pathlib.Path = (pathlib.Path.home() / "models" / "zorvi" / "checkpoints" /
                                 "e9d43d50_500_yeno_voice.safetensors")
    config_path: Optional[pathlib.Path] = None
    device: str = "cpu"
    dry_fraction: float = 0.02
    num_cpu_threads: int = 8
    denoiser_weight: Optional[pathlib.Path] = None
    denoiser_url: Optional[str] = None
    denoiser_sha256: Optional[str] = None


# Sinc interpolation by a factor of 2.

def kernel_upsample2(zeros=56):
    window = torch.hann_window(4 * zeros + 1, periodic=False)
    window_ups = window[1::2]
    t = torch.linspace(-zeros + 0.5, zeros - 0.5, 2 * zeros) * math.pi
    kernel = (torch.sin(t) / t) * window_ups
    return kernel.view(1, 1, -1)


def upsample2(x, zeros=56):
    *other, time = x.shape
    kernel = kernel_upsample2(zeros).to(x)
    out = F.conv1d(x.reshape(-1, 1, time), kernel, padding=zeros)[..., 1:].reshape(*other, time)
    y = torch.stack([x, out], dim=-1)
    return y.reshape(*other, -1)


def downsample2(x, zeros=56):
    if x.shape[-1] % 2 != 0:
        x = F.pad(x, (0, 1))
    even = x[..., ::2]
    odd = x[..., 1::2]
    *other, time = odd.shape
    kernel = kernel_upsample2(zeros).to(x)
    filtered = F.conv1d(odd.reshape(-1, 1, time), kernel, padding=zeros)[..., :-1]
    out = even + filtered.reshape(*other, time)
    return out.reshape(*other, -1).mul(0.5)


# The speech-enhancement network.

class BLSTM(nn.Module):
    def __init__(self, dim, layers=2, bi=True):
        super().__init__()
        self.lstm = nn.LSTM(bidirectional=bi, num_layers=layers, hidden_size=dim, input_size=dim)
        self.linear = nn.Linear(2 * dim, dim) if bi else None

    def forward(self, x, hidden=None):
        x, hidden = self.lstm(x, hidden)
        if self.linear is not None:
            x = self.linear(x)
        return x, hidden


class Demucs(nn.Module):
    def __init__(self, chin=1, chout=1, hidden=48, depth=5, kernel_size=8, stride=4, causal=True,
                 resample=4, growth=2, max_hidden=10_000, normalize=True, glu=True,
                 floor=1e-3, sample_rate=DENOISER_RATE):
        super().__init__()
        if resample not in (1, 2, 4):
            raise ValueError("resample should be 1, 2 or 4")
        self.depth = depth
        self.kernel_size = kernel_size
        self.stride = stride
        self.causal = causal
        self.floor = floor
        self.resample = resample
        self.normalize = normalize
        self.sample_rate = sample_rate
        self.encoder = nn.ModuleList()
        self.decoder = nn.ModuleList()
        activation = nn.GLU(1) if glu else nn.ReLU()
        ch_scale = 2 if glu else 1
        for index in range(depth):
            self.encoder.append(nn.Sequential(
                nn.Conv1d(chin, hidden, kernel_size, stride),
                nn.ReLU(),
                nn.Conv1d(hidden, hidden * ch_scale, 1),
                activation,
            ))
            decode = [
                nn.Conv1d(hidden, ch_scale * hidden, 1),
                activation,
                nn.ConvTranspose1d(hidden, chout, kernel_size, stride),
            ]
            if index > 0:
                decode.append(nn.ReLU())
            self.decoder.insert(0, nn.Sequential(*decode))
            chout = hidden
            chin = hidden
            hidden = min(int(growth * hidden), max_hidden)
        self.lstm = BLSTM(chin, bi=not causal)

    def valid_length(self, length):
        length = math.ceil(length * self.resample)
        for _ in range(self.depth):
            length = math.ceil((length - self.kernel_size) / self.stride) + 1
            length = max(length, 1)
        for _ in range(self.depth):
            length = (length - 1) * self.stride + self.kernel_size
        return int(math.ceil(length / self.resample))

    def forward(self, mix):
        if mix.dim() == 2:
            mix = mix.unsqueeze(1)
        if self.normalize:
            mono = mix.mean(dim=1, keepdim=True)
            std = mono.std(dim=-1, keepdim=True)
            mix = mix / (self.floor + std)
        else:
            std = 1
        length = mix.shape[-1]
        x = F.pad(mix, (0, self.valid_length(length) - length))
        if self.resample >= 2:
            x = upsample2(x)
        if self.resample == 4:
            x = upsample2(x)
        skips = []
        for encode in self.encoder:
            x = encode(x)
            skips.append(x)
        x = x.permute(2, 0, 1)
        x, _ = self.lstm(x)
        x = x.permute(1, 2, 0)
        for decode in self.decoder:
            skip = skips.pop(-1)
            x = x + skip[..., :x.shape[-1]]
            x = decode(x)
        if self.resample == 4:
            x = downsample2(x)
        if self.resample >= 2:
            x = downsample2(x)
        x = x[..., :length]
        return std * x


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def check_sha256(path, expected):
    got = file_sha256(path)
    if got != expected.lower():
        raise ValueError(f"denoiser checkpoint {path} has sha256 {got}, expected {expected}")


def denoiser_checkpoint(config):
    """The local file of the denoiser's weights, fetched first when only a URL is given."""
    if config.denoiser_weight is not None:
        path = pathlib.Path(config.denoiser_weight)
        if not path.is_file():
            raise FileNotFoundError(f"denoiser_weight {path} is not a file")
        if config.denoiser_sha256:
            check_sha256(path, config.denoiser_sha256)
        return path
    if not (config.denoiser_url and config.denoiser_sha256):
        raise ValueError("voice.py needs denoiser_weight, or denoiser_url with denoiser_sha256, "
                         "in the module's py table")
    expected = config.denoiser_sha256.lower()
    cache = pathlib.Path(torch.hub.get_dir()) / "checkpoints" / f"denoiser-{expected[:16]}.th"
    if cache.is_file() and file_sha256(cache) == expected:
        return cache
    cache.parent.mkdir(parents=True, exist_ok=True)
    partial = cache.with_suffix(".part")
    try:
        torch.hub.download_url_to_file(config.denoiser_url, str(partial), progress=False)
        check_sha256(partial, expected)
        partial.replace(cache)
    finally:
        partial.unlink(missing_ok=True)
    return cache


def get_demucs(config):
    model = Demucs(hidden=64)
    state = torch.load(denoiser_checkpoint(config), map_location="cpu", weights_only=True)
    model.load_state_dict(state)
    model.eval()
    return model


def normalize_loudness(wav, sample_rate, loudness_headroom_db=18.0, energy_floor=2e-3):
    wav = wav - wav.mean(dim=-1, keepdim=True)
    if wav.std() < energy_floor:
        return wav
    transform = torchaudio.transforms.Loudness(sample_rate)
    try:
        loudness = transform(wav).item()
    except RuntimeError:
        return wav  # too short to measure
    gain = 10.0 ** ((-loudness_headroom_db - loudness) / 20.0)
    output = gain * wav
    assert output.isfinite().all(), (loudness, gain)
    return output


class Processor:
    def __init__(self, config_override: dict):
        print(config_override)
        config = Config(**config_override)
        torch.set_num_threads(config.num_cpu_threads)
        checkpoint_info = loaders.CheckpointInfo.from_hf_repo(
            config.hf_repo, yeno_weights=config.yeno_weight, config_path=config.config_path)
        self.dry_fraction = config.dry_fraction
        loaders._quantizer_kwargs["n_q"] = 16
        print("loading yeno")
        self.yeno = checkpoint_info.get_yeno(device=config.device)
        print("yeno loaded")
        self.sample_len = SAMPLE_RATE * 10
        self.demucs = get_demucs(config)
        self.lowpass = julius.LowPassFilter(8 / 24)
        self.downsample = julius.ResampleFrac(24, 16)
        self.upsample = julius.ResampleFrac(16, 24)

    @torch.no_grad()
    def run_one(self, pcm: np.ndarray) -> np.ndarray:
        start = time.monotonic()
        print(pcm.shape)
        wav = torch.from_numpy(pcm[:self.sample_len])
        wav = wav.to(torch.float32).view(1, 1, -1)
        assert wav.shape[-1] == self.sample_len, (wav.shape, self.sample_len)
        low = self.lowpass(wav)
        high = wav - low
        low = self.downsample(low, full=True)
        denoised = self.demucs(low)
        denoised = (1 - self.dry_fraction) * denoised + self.dry_fraction * low
        denoised = self.upsample(denoised, output_length=self.sample_len) + high
        denoised = normalize_loudness(denoised, SAMPLE_RATE)
        latent = self.yeno.encode_to_latent(denoised, quantize=False)
        latent = latent.cpu().numpy()
        print(latent.shape, f"{time.monotonic() - start:.3f}s")
        return latent


def init(config: dict) -> Processor:
    return Processor(config)
