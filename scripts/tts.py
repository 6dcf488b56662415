# Batched text-to-speech for the "Py" module: one generation state per batch entry, stepped
# together. The server calls `init(batch_size, config)` once, then `step(updates, pcm_out,
# flags_out, code_out)` on the returned TTSService for every model step, one call at a time,
# holding the interpreter lock for the whole call.
#
# updates: (batch index, tokens, voice) per entry with news. Tokens starting with -1 start a new
# occupant (its voice: None, a name, or a float32 embedding); [-2] ends its text. The script
# writes each entry's MaskFlags into flags_out, its new 1920 samples into pcm_out and its codes
# into code_out.
#
# Run directly, it is a benchmark of the step (`python tts.py --help`).

import argparse
import dataclasses
import pathlib
import random
import time
import typing as tp
from enum import IntEnum

import numpy as np
import pydantic
import torch

from zorvi.conditioners import ConditionAttributes, TensorCondition, dropout_all_conditions
from zorvi.models import loaders
from zorvi.models.lm import LMGen
from zorvi.models.tts import DEFAULT_KREL_TTS_REPO, Entry, State, StateMachine, TTSModel

HF_SNAPSHOT = "hf-snapshot://"
DEFAULT_VOICE = "default"


class MaskFlags(IntEnum):
    HAS_PCM = 1
    IS_EOS = 2
    WORD_FINISHED = 4
    AR_STEP = 8
    MISSING_WORDS = 16


class Config(pydantic.BaseModel):
    log_folder: pathlib.Path = pathlib.Path.home() / "tmp/tts-service"
    hf_repo: str = DEFAULT_KREL_TTS_REPO
    yeno_weight: tp.Optional[pathlib.Path] = None
    zorvi_weight: tp.Optional[pathlib.Path] = None
    config_path: tp.Optional[pathlib.Path] = None
    tokenizer: tp.Optional[pathlib.Path] = None
    device: str = "cuda"
    n_q: int = 24
    voice_folder: str = str(pathlib.Path.home() / "models/tts-voices")
    default_voice: str = DEFAULT_VOICE
    temp: float = 0.6
    cfg_coef: float = 2.0
    max_padding: int = 8
    initial_padding: int = 2
    final_padding: int = 4
    padding_between: int = 1
    padding_bonus: float = 0.0
    interleaved_text_only: int = 2
    debug: bool = False


def split_at_specific_separator(text: str, separator: str, index_of_separator: int):
    at = -1
    for _ in range(index_of_separator + 1):
        at = text.find(separator, at + 1)
        if at < 0:
            raise ValueError(f"Separator '{separator}' not found {index_of_separator + 1} times "
                             f"in `{text}`.")
    return text[:at], text[at + len(separator):]


def flags_out_from_mask_(flags_out: np.ndarray, mask: torch.Tensor, value: int):
    flags_out[mask.cpu().numpy()] |= value


def load_speaker_wavs(path, device):
    """The "speaker_wavs" tensor of a voice file (safetensors is imported only when needed)."""
    from safetensors.torch import load_file
    return load_file(str(path), device=str(device))["speaker_wavs"]


def make_condition_attributes(voices: list, max_speakers: int = 5,
                              cfg_condition: tp.Optional[float] = None,
                              device: tp.Union[str, torch.device] = "cpu"):
    """Condition attributes for up to five voices (voice files or embeddings of shape
    (1, dim, frames)), their tensors and masks on `device`."""
    embeddings = []
    for voice in voices[:max_speakers]:
        emb = voice if isinstance(voice, torch.Tensor) else load_speaker_wavs(voice, device)
        emb = emb.to(device)
        assert emb.dim() == 3, f"a voice embedding has three dimensions, not {emb.dim()}"
        embeddings.append(emb)
    dim, frames = embeddings[0].shape[1], embeddings[0].shape[2]
    tensor = torch.zeros(1, max_speakers, frames, dim, device=device)
    mask = torch.zeros(1, max_speakers, frames, dtype=torch.bool, device=device)
    for index, emb in enumerate(embeddings):
        tensor[:, index, :emb.shape[2]] = emb.transpose(1, 2)
        mask[:, index, :emb.shape[2]] = True
    tensor = tensor.view(1, max_speakers * frames, dim)
    mask = mask.view(1, max_speakers * frames)
    text = {"control": "ok", "cfg": None if cfg_condition is None else f"{cfg_condition:.1f}"}
    return ConditionAttributes(text=text,
                               tensor={"speaker_wavs": TensorCondition(tensor, mask)})


def make_null(all_attributes):
    return dropout_all_conditions(all_attributes)


@dataclasses.dataclass
class ClientState:
    is_complete: bool = False
    state: tp.Optional[State] = None
    offset: int = 0

    def reset(self, state_machine: StateMachine) -> None:
        self.is_complete = False
        self.offset = 0
        self.state = state_machine.new_state([])

    def is_active(self, lookahead: int) -> bool:
        if self.state is None:
            return False
        if self.is_complete:
            return True
        if not self.state.entries:
            return False
        if lookahead == 0:
            return True
        if not self.state.entries[0].tokens:
            return True  # padding only
        with_tokens = sum(1 for entry in self.state.entries if entry.tokens)
        return with_tokens >= lookahead + 1


@dataclasses.dataclass
class TTSService:
    batch_size: int
    default_attribute_name: str
    all_attributes: dict
    tts_model: TTSModel
    cfg_is_no_text: bool = True
    cfg_condition: tp.Optional[float] = None
    padding_between: int = 1
    padding_bonus: float = 0.0
    debug: bool = False
    interleaved_text_only: int = 0
    flags_out: tp.Optional[np.ndarray] = None
    clients: list = dataclasses.field(default_factory=list)
    cross_attention_cache: dict = dataclasses.field(default_factory=dict)
    cross_attentions: list = dataclasses.field(default_factory=list)

    def __post_init__(self):
        model = self.tts_model
        lm = model.lm
        self.device = lm.device
        self.dtype = lm.dtype
        self.remaining_text_only = self.interleaved_text_only
        self.clients = [ClientState() for _ in range(self.batch_size)]
        condition_tensors = None
        if model.multi_speaker:
            print("Filling cross attention cache.")
            for name, attributes in self.all_attributes.items():
                self.cross_attention_cache[name] = self._cross_source([attributes])
            default = self.all_attributes[self.default_attribute_name]
            attributes = [default] * self.batch_size
            if model.cfg_coef != 1.0:
                attributes += make_null(attributes)
            prepared = lm.condition_provider.prepare(attributes)
            condition_tensors = lm.condition_provider(prepared)
        self.cross_attentions = [m for m in lm.modules()
                                 if type(m).__name__ == "StreamingMultiheadAttention"
                                 and getattr(m, "cross_attention", False)]
        self.lm_gen = LMGen(lm, temp=model.temp, temp_text=model.temp, cfg_coef=model.cfg_coef,
                            condition_tensors=condition_tensors,
                            on_text_logits_hook=self._on_text_logits_hook,
                            on_text_hook=self._on_text_hook, on_audio_hook=self._on_audio_hook,
                            cfg_is_no_text=self.cfg_is_no_text, support_out_of_sync=True)
        self.lm_gen.streaming_forever(self.batch_size)
        model.yeno.streaming_forever(self.batch_size)
        zero = model.machine.token_ids.zero
        self.input_tokens = torch.full((self.batch_size, lm.n_q - lm.dep_q, 1), zero,
                                       dtype=torch.long, device=self.device)
        self.no_depformer_tokens = torch.full((self.batch_size, lm.dep_q, 1), zero,
                                              dtype=torch.long, device=self.device)
        self.last_actives = [False] * self.batch_size
        print("warming up.")
        everyone = torch.ones(self.batch_size, dtype=torch.bool, device=self.device)
        for _ in range(3):
            self.lm_gen.set_exec_mask(everyone)
            model.yeno.set_exec_mask(everyone)
            frame = self.lm_gen.step(self.input_tokens)
            model.yeno.decode(frame[:, 1:].clamp(min=0))
        print("ready to roll.")

    def _cross_source(self, attributes):
        lm = self.tts_model.lm
        prepared = lm.condition_provider.prepare(attributes)
        conditions = lm.condition_provider(prepared)
        return lm.fuser.get_cross(conditions).to(device=self.device, dtype=self.dtype)

    def _on_text_logits_hook(self, text_logits):
        if self.padding_bonus:
            text_logits[..., self.tts_model.machine.token_ids.pad] += self.padding_bonus

    def _on_text_hook(self, text_tokens):
        machine = self.tts_model.machine
        tokens = text_tokens.tolist()
        out_tokens = []
        for b, (token, client) in enumerate(zip(tokens, self.clients)):
            token = token[0] if isinstance(token, list) else token
            if not self.last_actives[b]:
                out_tokens.append(token)
                continue
            out_token, consumed_new_word = machine.process(client.offset, client.state, token)
            if consumed_new_word and self.flags_out is not None:
                self.flags_out[b] |= MaskFlags.WORD_FINISHED
            out_tokens.append(out_token)
        text_tokens[:] = torch.tensor(out_tokens, dtype=torch.long,
                                      device=text_tokens.device).view(text_tokens.shape)

    def _on_audio_hook(self, audio_tokens):
        delays = self.lm_gen.delays_cuda[1:1 + self.tts_model.lm.dep_q]
        offsets = self.lm_gen._streaming_state.offsets
        before = offsets.view(-1, 1) < delays.view(1, -1) + self.tts_model.delay_steps
        zero = self.tts_model.machine.token_ids.zero
        audio_tokens[:, :len(delays)][before] = zero

    def _checked_embedding(self, b, voice):
        """A new occupant's embedding as a tensor when it is one of the shape the model takes,
        (1, conditioning width, frames >= 1); otherwise None, with a warning for an embedding
        of another shape, so that client input never makes the step raise."""
        if not isinstance(voice, np.ndarray):
            return None
        shape = tuple(voice.shape)
        width = self.voice_width
        if len(shape) == 3 and shape[0] == 1 and shape[1] == width and shape[2] >= 1:
            return torch.from_numpy(voice).to(self.device)
        print(f"[WARNING] [{b}] voice embedding of shape {list(shape)} refused, expected "
              f"(1, {width}, frames); using the default voice.")
        return None

    @property
    def voice_width(self):
        default = self.all_attributes[self.default_attribute_name]
        return default.tensor["speaker_wavs"].tensor.shape[-1]

    def step(self, updates, pcm_out, flags_out, code_out):
        with torch.no_grad():
            self._step(updates, pcm_out, flags_out, code_out)

    def _step(self, updates, pcm_out, flags_out, code_out):
        model = self.tts_model
        machine = model.machine
        self.flags_out = flags_out
        flags_out[:] = 0
        reset_mask = torch.zeros(self.batch_size, dtype=torch.bool)
        new_embeddings = []  # (entry, embedding)
        queued = []  # (entry, cross-attention source)
        for b, tokens, voice in updates:
            client = self.clients[b]
            if tokens and tokens[0] == -1:
                client.reset(machine)
                reset_mask[b] = True
                tokens = tokens[1:]
                if model.multi_speaker:
                    embedding = self._checked_embedding(b, voice)
                    if embedding is not None:
                        new_embeddings.append((b, embedding))
                    else:
                        name = voice if isinstance(voice, str) else None
                        if not name or name not in self.cross_attention_cache:
                            name = self.default_attribute_name
                        queued.append((b, self.cross_attention_cache[name]))
                if self.debug:
                    print(f"[{b}] Reset, voice is {voice}.")
            if client.state is None:
                if self.debug:
                    print(f"[{b}] Trying to push {tokens}, but not assigned.")
                continue
            if tokens == [-2]:
                client.is_complete = True
                if self.debug:
                    print(f"[{b}] Done.")
            elif not tokens:
                if self.debug:
                    print(f"[{b}] Empty token list.")
            elif tokens[0] == machine.token_ids.pad:
                entry = Entry(tokens=[], text="", padding=len(tokens))
                client.state.entries.append(entry)
                if self.debug:
                    print(f"[{b}] Pushing pause {entry}.")
            else:
                padding = max(0, self.padding_between + len(tokens) - 1) \
                    if self.padding_between > 0 else 0
                entry = Entry(tokens=tokens, text="", padding=padding)
                client.state.entries.append(entry)
                if self.debug:
                    print(f"[{b}] Pushing {entry}.")

        lookahead = machine.second_stream_ahead
        actives, codec_actives, text_only = [], [], []
        for b, client in enumerate(self.clients):
            active = client.is_active(lookahead)
            if not active and client.state is not None:
                flags_out[b] |= MaskFlags.MISSING_WORDS
            actives.append(active)
            codec_actives.append(active and
                                 client.offset - self.lm_gen.max_delay >= model.delay_steps)
            text_only.append(active and client.offset < model.delay_steps)
        n_text_only, n_active = sum(text_only), sum(actives)
        text_only_mode = (self.remaining_text_only > 0 and n_text_only > 0) or \
            n_text_only == n_active
        if text_only_mode:
            self.remaining_text_only -= 1
            executed = text_only
            codec_actives = [False] * self.batch_size
        else:
            self.remaining_text_only = self.interleaved_text_only
            executed = actives
        self.last_actives = list(executed)
        for b in range(self.batch_size):
            if executed[b]:
                flags_out[b] |= MaskFlags.AR_STEP
            if codec_actives[b]:
                flags_out[b] |= MaskFlags.HAS_PCM

        if new_embeddings:
            attributes = [make_condition_attributes([emb], cfg_condition=self.cfg_condition,
                                                    device=self.device)
                          for _, emb in new_embeddings]
            sources = self._cross_source(attributes)
            for index, (b, _) in enumerate(new_embeddings):
                queued.append((b, sources[index:index + 1]))
        if queued:
            rows = torch.tensor([b for b, _ in queued], dtype=torch.long, device=self.device)
            source = torch.cat([s for _, s in queued])
            for layer in self.cross_attentions:
                k, v = layer.compute_cross_kv(source)
                layer.k_cross[rows] = k
                layer.v_cross[rows] = v
        if reset_mask.any():
            mask = reset_mask.to(self.device)
            self.lm_gen.reset_streaming(reset_mask=mask)
            model.yeno.reset_streaming(reset_mask=mask)

        if not any(executed):
            time.sleep(0.001)
            self.flags_out = None
            return
        exec_mask = torch.tensor(executed, dtype=torch.bool, device=self.device)
        codec_mask = torch.tensor(codec_actives, dtype=torch.bool, device=self.device)
        self.lm_gen.set_exec_mask(exec_mask)
        model.yeno.set_exec_mask(codec_mask)
        if text_only_mode:
            frame = self.lm_gen.step(self.input_tokens,
                                     depformer_replace_tokens=self.no_depformer_tokens)
        else:
            frame = self.lm_gen.step(self.input_tokens)
        assert frame is not None
        pcm = None
        if not text_only_mode:
            pcm = model.yeno.decode(frame[:, 1:].clamp(min=0)).clamp(-0.99, 0.99)
        for b, client in enumerate(self.clients):
            if not executed[b]:
                continue
            client.offset += 1
            end_step = client.state.end_step
            if client.is_complete and end_step is not None and client.offset >= (
                    end_step + model.delay_steps + model.final_padding + self.lm_gen.max_delay):
                client.reset(machine)
                flags_out[b] |= MaskFlags.IS_EOS
                if self.debug:
                    print(f"[{b}] Done.")
            if self.debug:
                print(f"[{b}] Offset {client.offset: 3d}, "
                      f"pendings={len(client.state.entries): 3d}.")
        if pcm is not None:
            pcm_out[:] = pcm[:, 0].cpu().numpy()
        codes = frame[:, :, 0].cpu().numpy().astype(np.int32)
        code_out[:] = 0
        code_out[:, :codes.shape[1]] = codes[:, :code_out.shape[1]]
        self.flags_out = None


def init(batch_size: int, config_override: dict) -> TTSService:
    config = Config(**config_override)
    config.log_folder.mkdir(parents=True, exist_ok=True)
    print("retrieving checkpoint")
    checkpoint_info = loaders.CheckpointInfo.from_hf_repo(
        config.hf_repo, zorvi_weights=config.zorvi_weight, yeno_weights=config.yeno_weight,
        config_path=config.config_path, tokenizer=config.tokenizer)
    tts_model = TTSModel.from_checkpoint_info(
        checkpoint_info, n_q=config.n_q, temp=config.temp, cfg_coef=config.cfg_coef,
        max_padding=config.max_padding, initial_padding=config.initial_padding,
        final_padding=config.final_padding, device=config.device,
        padding_bonus=config.padding_bonus)
    if tts_model.valid_cfg_conditionings:
        cfg_condition = tts_model.cfg_coef
        tts_model.cfg_coef = 1.0
        cfg_is_no_text = False
    else:
        cfg_condition = None
        cfg_is_no_text = True

    voice_folder = config.voice_folder
    suffix = tts_model.voice_suffix
    print(f"loading voices from {voice_folder}, with suffix {suffix}.")
    if voice_folder.startswith(HF_SNAPSHOT):
        repository = voice_folder[len(HF_SNAPSHOT):]
        pattern = None
        if repository.count("/") > 1:
            repository, pattern = split_at_specific_separator(repository, "/", 1)
        print(f"retrieving voices from {repository}")
        import huggingface_hub
        voice_folder = huggingface_hub.snapshot_download(repository, allow_patterns=pattern)
    all_attributes = {}
    if tts_model.multi_speaker:
        root = pathlib.Path(voice_folder)
        for file in sorted(root.glob(f"**/*{suffix}")):
            relative = file.relative_to(root)
            name = str(relative.parent / relative.name[:-len(suffix)]) \
                if str(relative.parent) != "." else relative.name[:-len(suffix)]
            try:
                all_attributes[name] = make_condition_attributes(
                    [file, file], cfg_condition=cfg_condition, device=config.device)
            except Exception:
                print(f"[WARNING] failed to load voice {name}")
        if not all_attributes:
            raise RuntimeError("No voices found, please check your voice folder. Searched for "
                               f"files matching {voice_folder}/**/*{suffix}")
        if config.default_voice not in all_attributes:
            raise RuntimeError(f"Default voice {config.default_voice}, please check your voice "
                               f"folder. Expected {voice_folder}/{config.default_voice}{suffix} "
                               "to exist")
    return TTSService(batch_size=batch_size, default_attribute_name=config.default_voice,
                      all_attributes=all_attributes, tts_model=tts_model,
                      cfg_condition=cfg_condition, cfg_is_no_text=cfg_is_no_text,
                      padding_between=config.padding_between,
                      padding_bonus=config.padding_bonus, debug=config.debug,
                      interleaved_text_only=config.interleaved_text_only)


class Profiler:
    """Writes profiler traces to ./profiler_data while active."""

    def __init__(self, enabled: bool):
        self.profiler = None
        if enabled:
            import xformers.profiler  # noqa: F401  (only the profiler needs it)
            self.profiler = torch.profiler.profile(
                on_trace_ready=torch.profiler.tensorboard_trace_handler("./profiler_data"))

    def __enter__(self):
        if self.profiler:
            self.profiler.__enter__()
        return self

    def __exit__(self, *exc):
        if self.profiler:
            self.profiler.__exit__(*exc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-p", "--profile", action="store_true")
    parser.add_argument("-b", "--batch_size", type=int, default=32)
    parser.add_argument("-c", "--cfg_coef", type=float, default=2.0)
    parser.add_argument("-r", "--hf-repo", default=DEFAULT_KREL_TTS_REPO)
    args = parser.parse_args()
    service = init(args.batch_size, {"cfg_coef": args.cfg_coef, "hf_repo": args.hf_repo,
                                     "voice_folder": HF_SNAPSHOT + args.hf_repo})
    print("Service initialized")
    bs = args.batch_size
    pcm_out = np.zeros((bs, 1920), dtype=np.float32)
    flags_out = np.zeros(bs, dtype=np.uint8)
    code_out = np.zeros((bs, 33), dtype=np.int32)
    service.step([(0, [-1, 1, 2], None)], pcm_out, flags_out, code_out)
    rng = random.Random(1234)
    with Profiler(args.profile):
        for _ in range(100):
            updates = [(0, [3, 4], None)] if rng.random() < 0.1 else []
            start = time.time()
            service.step(updates, pcm_out, flags_out, code_out)
            el = time.time() - start
            print(f"FR {el * 1000:.1f}ms")


if __name__ == "__main__":
    main()
