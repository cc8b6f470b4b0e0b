// Anchor so ks_platform builds before its first sources land.
