"""Data files of the airfoil agent: parameters, context notes and case templates."""
