/*
 * Hands out one settings record, made on first use and never freed.
 */
#include "par2/par2_settings.h"

namespace tvn {

Par2Settings& par2Settings() {
    static auto* settings = new Par2Settings;
    return *settings;
}

}  // namespace tvn
