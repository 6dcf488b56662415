"""The text-to-speech model of the stand-in: a state machine feeding word tokens into the text
stream with their padding, a tiny language model with one cross-attention layer, and a codec."""

import collections
import dataclasses
import typing as tp

import torch

DEFAULT_KREL_TTS_REPO = "stand-in/tts-repo"
VOICE_WIDTH = 16


@dataclasses.dataclass
class Entry:
    tokens: list
    text: str
    padding: int = 0


@dataclasses.dataclass
class State:
    entries: collections.deque
    remaining_padding: int = 0
    end_step: tp.Optional[int] = None


@dataclasses.dataclass
class TokenIds:
    zero: int = -1
    pad: int = 3


class StateMachine:
    second_stream_ahead = 1

    def __init__(self, max_padding, initial_padding):
        self.token_ids = TokenIds()
        self.max_padding = max_padding
        self.initial_padding = initial_padding

    def new_state(self, entries):
        return State(collections.deque(entries), remaining_padding=self.initial_padding)

    def process(self, offset, state, token):
        """(token to feed, whether a new word was consumed). The text has ended, as far as the
        machine knows, at the first step that finds nothing left."""
        if state.remaining_padding > 0:
            state.remaining_padding -= 1
            return self.token_ids.pad, False
        if state.entries:
            entry = state.entries.popleft()
            state.remaining_padding = min(entry.padding, self.max_padding)
            state.end_step = None
            if entry.tokens:
                return entry.tokens[0], True
            return self.token_ids.pad, False
        if state.end_step is None:
            state.end_step = offset
        return self.token_ids.pad, False


class StreamingMultiheadAttention(torch.nn.Module):
    """A cross-attention layer whose streaming key and value caches hold one row per entry."""

    cross_attention = True

    def __init__(self):
        super().__init__()
        self.k_cross = None
        self.v_cross = None

    def compute_cross_kv(self, source):
        return source.mean(dim=1), 2 * source.mean(dim=1)


class ConditionProvider:
    def prepare(self, attributes):
        return attributes

    def __call__(self, prepared):
        tensors = torch.cat([a.tensor["speaker_wavs"].tensor for a in prepared])
        masks = torch.cat([a.tensor["speaker_wavs"].mask for a in prepared])
        return {"speaker_wavs": (tensors, masks)}


class Fuser:
    def get_cross(self, conditions):
        tensor, mask = conditions["speaker_wavs"]
        return tensor * mask.unsqueeze(-1)


class StandInTtsLm(torch.nn.Module):
    def __init__(self, device, dtype, dep_q):
        super().__init__()
        self.device = torch.device(device)
        self.dtype = dtype
        self.dep_q = dep_q
        self.n_q = 2 * dep_q
        self.condition_provider = ConditionProvider()
        self.fuser = Fuser()
        self.cross = StreamingMultiheadAttention()

    def allocate(self, batch_size):
        self.cross.k_cross = torch.zeros(batch_size, VOICE_WIDTH, device=self.device)
        self.cross.v_cross = torch.zeros(batch_size, VOICE_WIDTH, device=self.device)


class StandInTtsCodec:
    frame_size = 1920

    def __init__(self, device):
        self.device = device
        self.exec_mask = None

    def streaming_forever(self, batch_size):
        self.exec_mask = torch.ones(batch_size, dtype=torch.bool)

    def set_exec_mask(self, mask):
        self.exec_mask = mask.clone()

    def reset_streaming(self, reset_mask):
        pass

    def decode(self, codes):
        """Every sample of entry b is its first code divided by 1000."""
        level = codes[:, 0, 0].to(torch.float32) / 1000
        return level.view(-1, 1, 1).expand(-1, 1, self.frame_size).clone()


class TTSModel:
    voice_suffix = ".safetensors"
    delay_steps = 2
    valid_cfg_conditionings = False
    multi_speaker = True

    def __init__(self, lm, yeno, machine, temp, cfg_coef, final_padding, device):
        self.lm = lm
        self.yeno = yeno
        self.machine = machine
        self.temp = temp
        self.cfg_coef = cfg_coef
        self.final_padding = final_padding
        self.device = device

    @classmethod
    def from_checkpoint_info(cls, checkpoint_info, n_q, temp, cfg_coef, max_padding,
                             initial_padding, final_padding, device, padding_bonus):
        lm = StandInTtsLm(device, torch.float32, dep_q=n_q)
        return cls(lm, StandInTtsCodec(torch.device(device)),
                   StateMachine(max_padding, initial_padding), temp, cfg_coef, final_padding,
                   torch.device(device))
