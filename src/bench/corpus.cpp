/*
 * Holds the built-in benchmark texts as string literals in fixed arrays and turns them into
 * pointer lists on demand. corpus_by_type builds every list once, on its first call, into a
 * function-local table indexed by corpus type. The union entry is the short, medium, long and very
 * long lists joined in that order. The retrieval set pairs twelve documents, two per topic, with
 * seven queries whose relevant indices point into that document array, so reordering q_corpus
 * means renumbering q_tests.
 */
#include "bench/corpus.h"

#include <iterator>

namespace vorel::detail {

namespace {

// The texts outside the short, multilingual and edge lists are plain ASCII
// except the French very long paragraph; the corpus tests check each text's
// byte length and word count.
constexpr const char* kHelloWorld = "Hello world.";
// Named so the short and multilingual lists share these literals: both hold the same pointers, and
// editing a text here changes it in both lists.
constexpr const char* kBonjour = "Bonjour le monde.";
constexpr const char* kHallo = "Hallo Welt.";
constexpr const char* kHola = "Hola mundo.";
constexpr const char* kOla = "Ola mundo.";
constexpr const char* kKonnichiwa = "Konnichiwa sekai ni yoroshiku.";
constexpr const char* kXinChao = "Xin chao the gioi.";
constexpr const char* kZdravstvuyte = "Zdravstvuyte mir.";
constexpr const char* kAssalamu = "Assalamu alaikum.";

// Thirteen entries, one of them a repeat: the first greeting appears again at the eleventh
// position, so this list has 13 texts but only 12 distinct ones.
constexpr const char* kShortTexts[] = {
    kHelloWorld,
    kBonjour,
    kHallo,
    kHola,
    "Ciao mondo.",
    kOla,
    kKonnichiwa,
    kXinChao,
    kZdravstvuyte,
    kAssalamu,
    kHelloWorld,
    "Machine learning transforms data into insights.",
    "L'intelligence artificielle transforme les donnees.",
};

// Ten single-sentence texts. Adjacent literals split across lines join into one string at compile
// time, so each entry may span two lines.
constexpr const char* kMediumTexts[] = {
    "The quick brown fox jumps over the lazy dog beside the silent river while the evening sun slowly fades.",
    "Le rapide renard brun saute par-dessus le chien paresseux pres de la riviere pendant que le soleil se "
    "couche.",
    "Der schnelle braune Fuchs springt ueber den faulen Hund am Ufer des Flusses, waehrend die rote Sonne hinter "
    "den Huegeln versinkt.",
    "Machine learning algorithms quickly discover meaningful patterns concealed within enormous collections of "
    "unstructured data.",
    "Climate change is raising global temperatures, melting glaciers and making droughts, floods and fires more "
    "frequent worldwide.",
    "The history of ancient Rome spans a thousand years, from a small village on the Tiber to an empire around "
    "the Mediterranean.",
    "Quantum computers exploit superposition and entanglement to tackle mathematical problems exponentially "
    "faster than classical computers.",
    "L'apprentissage automatique permet aux machines d'apprendre a partir des exemples sans aucune regle "
    "explicite.",
    "Kuenstliche Intelligenz wandelt die Arbeit, weil sie viele alte Aufgaben uebernimmt und neue Berufe "
    "schafft.",
    "El aprendizaje automatico permite a los equipos aprender reglas utiles de los datos sin ser programados.",
};

constexpr const char* kLongTexts[] = {
    "Natural language processing is a branch of artificial intelligence that lets computers understand, "
    "interpret and produce human language, combining computational linguistics with statistical and machine "
    "learning models to mine huge amounts of text and speech at high speed.",
    "The transformer architecture replaced recurrence with self-attention, allowing every token in a sequence to "
    "attend directly to every other token at once, which made training far more parallel and enabled very large "
    "language models.",
    "Deep learning uses neural networks with many layers to learn hierarchical representations of data, and it "
    "has powered dramatic advances in computer vision, speech recognition, machine translation and countless "
    "tasks that once required human expertise.",
    "Le traitement automatique du langage naturel est un domaine de l'intelligence artificielle qui permet aux "
    "ordinateurs modernes de comprendre, d'interpreter et de generer le langage humain.",
    "Kuenstliche Intelligenz umfasst Computersysteme, die Aufgaben loesen, fuer die sonst das menschliche "
    "Denken, Lernen, Planen oder ein Urteil noetig ist.",
    "El procesamiento del lenguaje natural es una rama de la inteligencia artificial que permite a las "
    "computadoras comprender, interpretar y producir el lenguaje humano de forma muy precisa.",
};

// Three entries. The third spells its non-ASCII letters with hexadecimal escapes. Wherever an
// escape is followed by a letter a to f, the literal is closed and reopened, because a hex escape
// would otherwise absorb that letter.
constexpr const char* kVeryLongTexts[] = {
    "Artificial intelligence has advanced remarkably in recent years, driven by larger datasets, faster hardware "
    "and improved training methods. Large language models now write essays, answer questions, translate "
    "between dozens of languages and generate working computer code from informal natural language "
    "instructions. Meanwhile, researchers are studying how to make these systems more reliable, efficient and "
    "better aligned with human values, since their mistakes can still be subtle and expensive.",
    "The history of artificial intelligence began in the 1950s, when pioneers such as Alan Turing and John "
    "McCarthy asked whether machines could genuinely think. Early programs tackled logical puzzles and played "
    "checkers, but insufficient computing power led to lengthy periods of reduced funding known as AI winters. "
    "The field recovered with expert systems in the 1980s and again with statistical machine learning and deep "
    "neural networks in the 2010s.",
    "Les progr\xC3\xA8s r\xC3\xA9" "cents de l'intelligence artificielle ont transform\xC3\xA9 de nombreux "
    "secteurs, de la m\xC3\xA9" "decine \xC3\xA0 la finance, gr\xC3\xA2" "ce \xC3\xA0 des mod\xC3\xA8les de "
    "langage capables de g\xC3\xA9n\xC3\xA9rer des textes d'une qualit\xC3\xA9 impressionnante. Ces "
    "avanc\xC3\xA9" "es soul\xC3\xA8vent n\xC3\xA9" "anmoins des questions \xC3\xA9thiques consid\xC3\xA9rables "
    "sur la confidentialit\xC3\xA9, les biais des algorithmes et l'avenir du travail.",
};

// Nine of the short list's named greetings plus one French sentence. The Italian line, the repeat
// and the two longer sentences of the short list are left out.
constexpr const char* kMultilingualTexts[] = {
    kHelloWorld, kBonjour,      kHallo,    kHola,
    kOla,        kKonnichiwa,   kXinChao,  kZdravstvuyte,
    kAssalamu,   "Le traitement automatique du langage naturel est un domaine de l'IA.",
};

// Ten copies of a word, each with its trailing blank. Adjacent literals concatenate at compile
// time, and the #undef after the table keeps the macro local to it.
#define WORD_X10 "word word word word word word word word word word "
// Nineteen inputs: empty, one letter, only blanks, digits, punctuation, repeated words, code,
// JSON, an e-mail address, markup and long repetitions.
constexpr const char* kEdgeTexts[] = {
    "",
    "a",
    "   ",
    "12345 67890",
    "!@#$%^&*()",
    "Hello world world world",
    "Hello world CJK mixed",
    "Hello RTL world",
    "test test test test test test test test test test test test test test test test",
    "def foo(): return 42",
    "{\"key\": \"value\"}",
    "user@example.com",
    "<div>Hello</div>",
    "word word word word word word word word word word word word word word word word",
    // "word " 141 and 180 times, trailing blank included.
    WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10
    WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 "word ",
    WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10
    WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10 WORD_X10,
    "cafe resume naive",
    "+++++",
    "$$$",
};
#undef WORD_X10

// N is deduced from the array, so adding a text needs no count anywhere. Only pointers are copied,
// and they stay valid because string literals have static storage.
template <std::size_t N>
Corpus listed(const char* const (&texts)[N]) {
    return Corpus(std::begin(texts), std::end(texts));
}

}  // namespace

const Corpus& corpus_by_type(vorel_corpus_type_t type) {
    // The table has one slot per value from 0 through VOREL_CORPUS_EDGE. Any value outside that
    // range gets the empty list below.
    constexpr int kTypes = VOREL_CORPUS_EDGE + 1;
    // Built on the first call (a thread-safe static), never changed afterwards.
    static const std::array<Corpus, kTypes> lists = [] {
        // Every slot starts empty. The union slot is filled only by the loop below, which must
        // therefore run after the four lists it copies are assigned.
        std::array<Corpus, kTypes> built;
        built[VOREL_CORPUS_SHORT] = listed(kShortTexts);
        built[VOREL_CORPUS_MEDIUM] = listed(kMediumTexts);
        built[VOREL_CORPUS_LONG] = listed(kLongTexts);
        built[VOREL_CORPUS_VERY_LONG] = listed(kVeryLongTexts);
        // Example: 13, 10, 6 and 3 texts give a union of 32 pointers, short texts first. The
        // multilingual and edge lists are not part of it.
        for (int part : {VOREL_CORPUS_SHORT, VOREL_CORPUS_MEDIUM, VOREL_CORPUS_LONG, VOREL_CORPUS_VERY_LONG}) {
            const Corpus& texts = built[static_cast<size_t>(part)];
            built[VOREL_CORPUS_ALL].insert(built[VOREL_CORPUS_ALL].end(), texts.begin(), texts.end());
        }
        built[VOREL_CORPUS_MULTILINGUAL] = listed(kMultilingualTexts);
        built[VOREL_CORPUS_EDGE] = listed(kEdgeTexts);
        return built;
    }();
    // Out-of-range types get this list, so the caller always receives a valid reference.
    static const Corpus empty;
    return type >= 0 && type < kTypes ? lists[static_cast<size_t>(type)] : empty;
}

// Indices 0-1, 2-3, 4-5, 6-7, 8-9 and 10-11 are the topic pairs: learning, markets, football,
// climate, history and computing.
const std::array<const char*, kRetrievalDocumentCount> q_corpus = {
    "Machine learning algorithms learn patterns from data without explicit programming",
    "Deep neural networks use backpropagation for training multi-layer architectures",
    "The stock market experienced significant volatility due to economic uncertainty",
    "Investment portfolios should be diversified across asset classes",
    "The football match ended in a dramatic penalty shootout championship",
    "Soccer players train extensively for endurance and tactical awareness",
    "Climate change is causing rising sea levels and extreme weather events",
    "Renewable energy sources like solar and wind reduce carbon emissions",
    "The Renaissance period saw remarkable achievements in art and science",
    "Ancient Roman architecture influenced building design for centuries",
    "Quantum computing uses qubits to perform calculations faster than classical computers",
    "Cryptographic protocols secure communications using mathematical primitives",
};

// Each query lists one topic pair. retrieval_hit_rate counts a hit when either index ranks in the
// top three of twelve, so order within a pair does not change the rate, which moves in steps of
// 1/7.
const std::vector<RetrievalQuery> q_tests = {
    {"AI and machine learning", {0, 1}},
    {"neural network training", {1, 0}},
    {"financial markets and investing", {2, 3}},
    {"sports competition", {4, 5}},
    {"environmental science", {6, 7}},
    {"history and culture", {8, 9}},
    {"computer science advances", {10, 11}},
};

}  // namespace vorel::detail
