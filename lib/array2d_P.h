// The array library's own error reporting; users of the library never see it.
#ifndef ARRAY2D_P_H
#define ARRAY2D_P_H

// Fixed to int, so that any int value is a valid (if unknown) report.
enum Nda_except_t : int {
    Nda_NO_MEM = 0,        // the heap refused a record or its storage
    Nda_OUT_OF_BOUNDS = 1, // an access position lay outside the grid
};

// Print the fixed line of the error to standard output (no flush) and return. Other
// values print nothing. Keeps no state.
void Nda_throw(Nda_except_t exception);

#endif
