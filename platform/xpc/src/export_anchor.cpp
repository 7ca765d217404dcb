// The shared transport library is its static core, taken whole; this file only gives the
// target a source of its own.
