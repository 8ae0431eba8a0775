"""Data files of the wing agent: parameters, context notes and case templates."""
