// Anchor so ks_api builds before its first sources land.
