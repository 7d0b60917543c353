// Placeholder translation unit of a subsystem library that has no code yet.
