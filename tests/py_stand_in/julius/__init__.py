"""Test stand-in: a windowed-sinc low-pass filter and a fractional resampler."""

import math

import torch
from torch.nn import functional as F


def _sinc(x):
    return torch.where(x == 0, torch.ones_like(x), torch.sin(math.pi * x) / (math.pi * x))


def _hann(u, half_width):
    return torch.where(u.abs() <= half_width, torch.cos(math.pi * u / (2 * half_width)) ** 2,
                       torch.zeros_like(u))


class LowPassFilter(torch.nn.Module):
    """Keeps the band below `cutoff` (a fraction of the sample rate); same length out."""

    def __init__(self, cutoff, zeros=8):
        super().__init__()
        self.half = int(math.ceil(zeros / (2 * cutoff)))
        t = torch.arange(-self.half, self.half + 1, dtype=torch.float32)
        kernel = 2 * cutoff * _sinc(2 * cutoff * t) * _hann(t, self.half + 1)
        self.register_buffer("kernel", (kernel / kernel.sum()).view(1, 1, -1))

    def forward(self, x):
        *other, time = x.shape
        flat = F.pad(x.reshape(-1, 1, time), (self.half, self.half), mode="replicate")
        return F.conv1d(flat, self.kernel.to(x)).reshape(*other, time)


class ResampleFrac(torch.nn.Module):
    """From `old_sr` to `new_sr`: output sample k is input position k * old / new."""

    def __init__(self, old_sr, new_sr, zeros=24, rolloff=0.945):
        super().__init__()
        g = math.gcd(old_sr, new_sr)
        self.old, self.new = old_sr // g, new_sr // g
        cutoff = min(1.0, self.new / self.old) * rolloff / 2  # cycles per input sample
        self.width = int(math.ceil(zeros / (2 * cutoff)))
        taps = torch.arange(2 * self.width + self.old, dtype=torch.float32) - self.width
        kernels = []
        for phase in range(self.new):
            u = taps - phase * self.old / self.new
            kernels.append(2 * cutoff * _sinc(2 * cutoff * u) * _hann(u, self.width))
        self.register_buffer("kernel", torch.stack(kernels).unsqueeze(1))

    def forward(self, x, output_length=None, full=False):
        *other, time = x.shape
        flat = F.pad(x.reshape(-1, 1, time), (self.width, self.width + self.old), mode="replicate")
        phases = F.conv1d(flat, self.kernel.to(x), stride=self.old)  # [n, new, frames]
        y = phases.transpose(1, 2).reshape(flat.shape[0], -1)
        if output_length is None:
            scaled = self.new * time / self.old
            output_length = int(math.ceil(scaled)) if full else int(scaled)
        if output_length > y.shape[-1]:
            raise ValueError(f"output_length {output_length} is longer than {y.shape[-1]}")
        return y[..., :output_length].reshape(*other, output_length)
