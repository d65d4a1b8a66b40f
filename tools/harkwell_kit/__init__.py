"""Family test kit for harkwell: tiny random GGUF speech models with the real tensor names and keys, their
torch references, and the goldens the C++ tests read. A family is one module under families/."""
