"""Helpers installed beside brenvik: brenvik.base.lhs, the LHS sampler."""
