// Build information fixed at build time.
