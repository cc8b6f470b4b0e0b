// Anchor so ks_config builds before its first sources land.
