"""Sources of states: element sets and the propagators that turn them into state vectors."""
