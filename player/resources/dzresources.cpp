/*
 * Wraps Q_INIT_RESOURCE in a function outside any namespace, as the macro requires.
 */
#include "dzresources.h"

#include <QtGlobal>

void dzInitResources()
{
    Q_INIT_RESOURCE(dozizezir);
}
