// An empty shared object: what the package holds for members this build has no use for.
