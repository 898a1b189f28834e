// Replaced by the generated context.
