// Anchor so ks_app builds before its first sources land.
