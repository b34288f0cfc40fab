#error "the logic layer talks to src/platform interfaces only; this header belongs to a platform implementation"
