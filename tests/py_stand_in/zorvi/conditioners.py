"""Condition attributes of the stand-in: text conditions and tensor conditions with masks."""

import dataclasses
import typing as tp

import torch


class TensorCondition(tp.NamedTuple):
    tensor: torch.Tensor
    mask: torch.Tensor


@dataclasses.dataclass
class ConditionAttributes:
    text: dict
    tensor: dict


def dropout_all_conditions(attributes):
    """The null conditions: the same shapes, zero tensors, false masks, no text."""
    return [ConditionAttributes(text={k: None for k in a.text},
                                tensor={k: TensorCondition(torch.zeros_like(c.tensor),
                                                           torch.zeros_like(c.mask))
                                        for k, c in a.tensor.items()})
            for a in attributes]
