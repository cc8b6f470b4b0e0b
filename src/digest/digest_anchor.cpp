// Anchor so ks_digest builds before its first sources land.
