# spoken prompts made at build time
