// Shared test helpers live in this directory.
