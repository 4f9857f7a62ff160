// Compiles the tests' precompiled header (GoogleTest), which every test reuses.
