"""Reference frames and transformations between them."""
