/* The shared library is built from vpiktx_core; this unit only gives the target a source. */
typedef int vpiktx_library_unit;
