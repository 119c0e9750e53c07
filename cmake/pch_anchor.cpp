// The translation unit that the precompiled headers are built for (see
// BRISOL_PCH in cmake/Brisol.cmake); it holds no code of its own.
