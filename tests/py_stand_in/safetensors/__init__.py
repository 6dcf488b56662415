"""Stand-in for the safetensors package (absent on Debian): float32 tensors only."""
