"""NumPy re-computations of the module's results, written from the formulas."""
