/*
 * Builds four enlarged layers in turn; their order decides which rand draws each gets.
 */
#include "layers.h"

#include "genmap.h"
#include "ortho-interp.h"

void make_layers(int side, bool quiet, d2byte *layer[4])
{
    for (int i = 0; i < 4; ++i) {
        d2byte *seed = quiet ? gen_quiet_randmap(side / layer_factors[i]) : gen_randmap(side / layer_factors[i]);
        // seed is never null: a failed creation exits.
        layer[i] = do_ortho_interp(seed, layer_factors[i]);
        free_d2byte(seed);
    }
}
