// Replaced by the indexers.
