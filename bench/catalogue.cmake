# catalogue benchmark: appends to LUMETRA_BENCH_SOURCES and LUMETRA_BENCH_LIBS
