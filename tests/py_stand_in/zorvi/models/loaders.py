"""Checkpoint loaders of the stand-in: a codec with a fixed continuous latent."""

import math

import torch

DEFAULT_REPO = "stand-in/default-repo"
FRAME_SIZE = 1920
LATENT_CHANNELS = 32

# Settings of the quantizers of codecs built later; the codec keeps a copy when built.
_quantizer_kwargs = {"n_q": 8}


def fixed_latent(frames):
    """The latent every input of `frames` frames gets: channel c, frame t holds c + t / 1000."""
    c = torch.arange(LATENT_CHANNELS, dtype=torch.float32).view(1, -1, 1)
    t = torch.arange(frames, dtype=torch.float32).view(1, 1, -1)
    return c + t / 1000


class StandInCodec:
    frame_size = FRAME_SIZE

    def __init__(self, device, n_q):
        self.device = device
        self.n_q = n_q
        self.last_input = None

    def encode_to_latent(self, x, quantize=True):
        if quantize:
            raise ValueError("the stand-in codec gives the continuous latent only")
        self.last_input = x.detach().clone()
        return fixed_latent(math.ceil(x.shape[-1] / FRAME_SIZE)).to(self.device)


class CheckpointInfo:
    def __init__(self, repo, zorvi_weights, yeno_weights, config_path, tokenizer):
        self.repo = repo
        self.zorvi_weights = zorvi_weights
        self.yeno_weights = yeno_weights
        self.config_path = config_path
        self.tokenizer = tokenizer
        self.model_id = {"repo": repo}

    @classmethod
    def from_hf_repo(cls, hf_repo, zorvi_weights=None, yeno_weights=None, config_path=None,
                     tokenizer=None):
        return cls(hf_repo, zorvi_weights, yeno_weights, config_path, tokenizer)

    def get_yeno(self, device):
        return StandInCodec(torch.device(device), _quantizer_kwargs["n_q"])
