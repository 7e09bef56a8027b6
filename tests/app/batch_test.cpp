// Batch mode tests: filled in by the batch work.
