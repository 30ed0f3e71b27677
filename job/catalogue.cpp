#include "job/catalogue.h"

namespace qp {

// Seven positions repeat an earlier name (48, 73, 76, 92, 95, 96, 100), so
// the 106 entries hold 99 distinct files. Entries 1 to 3 are in capitals.
const std::array<std::string_view, LetterCatalogue::entry_count> LetterCatalogue::entries = {
    "LEMADUDI", "MODEDU",   "MAZ",      "desubur",  "bebuz",    "kuzedu",   "relapara", "renuminu",
    "nikevete", "dukunit",  "kudapo",   "fifomas",  "vuriliro", "roda",     "sokosibo", "femozod",
    "nopifo",   "zukologe", "defesebo", "zufika",   "fopirule", "turanumo", "modosobe", "denedir",
    "darepalu", "bazerof",  "lulod",    "zononi",   "deditine", "paguletu", "bukati",   "pifivepu",
    "vulereve", "zotegun",  "tabinigu", "lovilag",  "gogigo",   "ruzaniv",  "zamene",   "midono",
    "tatef",    "runifu",   "pebavap",  "mezebig",  "pevuli",   "pozebinu", "zumufuf",  "deditine",
    "pazove",   "ravefe1",  "ravefe2",  "ravefe3",  "ravefe4",  "ravefe5",  "ravefe6",  "nutapal1",
    "nutapal2", "nutapal3", "nutapal4", "nutapal5", "vaniruru", "tukugof",  "donidema", "givaveti",
    "fifogam",  "fefopolo", "gilatibi", "ponamip",  "kuda",     "vedakibe", "kezozime", "purotidi",
    "vaniruru", "bemaka",   "saviduz",  "desubur",  "dizanal",  "mirebu",   "kipekop",  "kivakaba",
    "tupepogo", "kev",      "popi",     "bebasim",  "basozusi", "retibofe", "kobili",   "pigakele",
    "guvadiza", "foramaki", "sedupesu", "vaniruru", "sebusotu", "fuvuraz",  "vedakibe", "bemaka",
    "vedabesi", "dozopasa", "susenib",  "tupepogo", "vatupas",  "dokazig",  "gonodo",   "sivar",
    "dufikir",  "bo",
};

} // namespace qp
