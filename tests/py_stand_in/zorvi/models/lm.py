"""The streaming generator of the stand-in. For the speech-to-text script, the text token of a
batch entry is its first audio code and extra head h of entry b is h + b / 10. Given the
text-to-speech hooks, it makes a text token and `dep_q` audio codes per step and entry from the
entry's offset, calling the hooks in the package's order. It records what it was asked, for
the tests."""

import types

import torch

TEXT_CARD = 8
PAD = 3


class LMGen:
    max_delay = 2

    def __init__(self, lm, temp_text=0.0, on_text_logits_hook=None, on_text_hook=None,
                 on_audio_hook=None, condition_tensors=None, **kwargs):
        self.lm = lm
        self.temp_text = temp_text
        self.on_text_logits_hook = on_text_logits_hook
        self.on_text_hook = on_text_hook
        self.on_audio_hook = on_audio_hook
        self.condition_tensors = condition_tensors
        self.speaks = on_text_hook is not None
        if self.speaks:
            assert kwargs.get("support_out_of_sync")
            # Codebook k's delay: 0 for the text and the first codebook, then 1.
            self.delays_cuda = torch.tensor([0, 0] + [1] * (lm.dep_q - 1), device=lm.device)
        self._streaming_state = None
        self.exec_mask = None
        self.resets = []
        self.steps = 0

    def streaming_forever(self, batch_size):
        self.batch_size = batch_size
        if self.speaks:
            self._streaming_state = types.SimpleNamespace(
                offsets=torch.zeros(batch_size, dtype=torch.long, device=self.lm.device))
            self.lm.allocate(batch_size)
            self.exec_mask = torch.ones(batch_size, dtype=torch.bool, device=self.lm.device)

    def set_exec_mask(self, mask):
        self.exec_mask = mask.clone()

    def reset_streaming(self, reset_mask=None):
        self.resets.append(reset_mask.clone())
        if self.speaks:
            self._streaming_state.offsets[reset_mask] = 0

    def step(self, codes, depformer_replace_tokens=None):
        self.steps += 1
        if not self.speaks:
            return codes[:, :1, :].clone()
        batch = codes.shape[0]
        offsets = self._streaming_state.offsets
        logits = torch.zeros(batch, 1, 1, TEXT_CARD, device=self.lm.device)
        logits[..., PAD] = 1.0
        self.on_text_logits_hook(logits)
        text = logits.argmax(-1).view(batch, 1)
        self.on_text_hook(text)
        if depformer_replace_tokens is not None:
            audio = depformer_replace_tokens[:, :, 0].clone()
        else:
            audio = (offsets.view(batch, 1) * 10 +
                     torch.arange(self.lm.dep_q, device=self.lm.device).view(1, -1) + 1)
            self.on_audio_hook(audio)
        offsets[self.exec_mask] += 1
        return torch.cat([text, audio], dim=1).unsqueeze(-1)

    def step_with_extra_heads(self, codes):
        self.steps += 1
        batch = codes.shape[0]
        rows = torch.arange(batch, dtype=torch.float32).view(batch, 1, 1) / 10
        heads = [h + rows.expand(batch, 1, 2) for h in range(self.lm.extra_heads)]
        return codes[:, :1, :].clone(), heads
