// Replays the fuzz regression cases: filled in by the fuzz work.
