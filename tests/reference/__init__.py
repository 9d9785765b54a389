"""Independent implementations the native kernels are compared with."""
