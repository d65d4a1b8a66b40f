"""One module per model family: config(size), weights(cfg, rng), keys(cfg), tensor table, torch reference."""
