"""Checkpoint loaders of the stand-in: a codec with a fixed continuous latent whose codes echo
its input, and a language model for the streaming generator of `zorvi.models.lm`."""

import math

import torch

DEFAULT_REPO = "stand-in/default-repo"
FRAME_SIZE = 1920
LATENT_CHANNELS = 32

# Settings of the quantizers of codecs built later; the codec keeps a copy when built.
_quantizer_kwargs = {"n_q": 8}
# Settings of language models built later.
_lm_kwargs = {"extra_heads": 4}
# Codes are the first sample of a frame times this, rounded: speech-to-text tests choose the
# text tokens through their audio.
CODE_SCALE = 128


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

    def streaming_forever(self, batch_size):
        self.batch_size = batch_size
        self.exec_mask = None
        self.resets = []

    def set_exec_mask(self, mask):
        self.exec_mask = mask.clone()

    def reset_streaming(self, reset_mask=None):
        self.resets.append(reset_mask.clone())

    def encode(self, x):
        """[batch, 1, frame_size] samples to [batch, n_q, 1] codes: each code is the frame's
        first sample times CODE_SCALE, rounded."""
        assert x.shape[1:] == (1, FRAME_SIZE), x.shape
        self.last_input = x.detach().clone()
        first = torch.round(x[:, 0, 0].to(torch.float32) * CODE_SCALE).to(torch.int64)
        return first.view(-1, 1, 1).expand(-1, self.n_q, 1).clone()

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

    def get_zorvi(self, device, dtype):
        return StandInLm(torch.device(device), dtype, _lm_kwargs["extra_heads"])


class StandInLm:
    def __init__(self, device, dtype, extra_heads):
        self.device = device
        self.dtype = dtype
        self.extra_heads = extra_heads
