// The languages the lists offer: English names, which are also the values stored and sent to the core.
export const allLanguages: readonly string[] = (
  'French,English,Spanish,German,Japanese,Chinese,Italian,Portuguese,Russian,Korean,Dutch,Polish,Turkish,Swedish,' +
  'Indonesian,Hindi,Arabic,Thai,Vietnamese,Greek,Swahili,Ukrainian,Hebrew,Persian,Romanian,Czech,Hungarian,Finnish,' +
  'Danish,Norwegian,Malay,Filipino,Bengali,Tamil,Urdu,Croatian,Slovak,Bulgarian,Serbian,Lithuanian,Latvian,Estonian,' +
  'Slovenian,Icelandic,Catalan,Hausa,Amharic,Zulu,Afrikaans,Burmese,Khmer,Lao,Mongolian,Nepali,Sinhala,Punjabi,' +
  'Gujarati,Marathi,Telugu,Kannada,Malayalam,Georgian,Armenian,Azerbaijani,Kazakh,Uzbek,Albanian,Macedonian,Bosnian,' +
  'Welsh,Irish,Maltese,Haitian Creole,Pashto,Kurdish,Tajik,Turkmen,Kyrgyz,Assamese,Odia,Sindhi,Cebuano,Javanese,' +
  'Somali,Xhosa,Yoruba,Igbo,Basque,Galician,Corsican,Frisian,Yiddish,Esperanto,Luxembourgish,Malagasy,Maori,Samoan,' +
  'Tongan,Fijian,Quechua,Aymara,Guarani,Tatar,Bashkir,Chechen,Uyghur,Bhojpuri,Maithili,Konkani,Kashmiri,Kinyarwanda,' +
  'Kirundi,Shona,Sesotho,Tswana,Lingala,Wolof,Bambara,Fula,Chewa,Bemba,Luganda,Tigrinya,Breton,Occitan,Sardinian,' +
  'Scots Gaelic,Faroese,Romansh,Tibetan'
).split(',');

/** The names whose lower-case form contains the lower-case search text, in list order. */
export function matchingLanguages(search: string): string[] {
  const q = search.toLowerCase();
  return allLanguages.filter((l) => l.toLowerCase().includes(q));
}
