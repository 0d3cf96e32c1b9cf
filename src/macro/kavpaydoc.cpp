// The document object of macros: a provider object over one document of the pool.
#include "kavpaydoc.h"
#include "kavclasses.h"
#include "vclkav.h"

#include "core/core.h"
#include "db/dataset.h"
#include "documents/documents.h"
#include "forms/forms.h"

namespace {

// DocChangeForm(document object, form id, [error text by reference]) -> bool.
void KavDocChangeForm() {
    using namespace vclkav;
    // Every failure path ends here: the reason goes to the optional third argument and the macro
    // gets false, so a failed change of form does not stop it.
    const auto fail = [](const QString &text) {
        setString(2, textToScript(text));
        returnBool(false);
    };
    KavValue *first = arg(0);
    TKavPayDoc *object =
        first && first->type == KAV_OBJECT ? TKavPayDoc::Of(first->u.obj) : nullptr;
    // A value that is no object, an object of another class and a document object holding no
    // document are all refused alike.
    if (!object || !object->GetDoc())
        return fail(QStringLiteral("Неправильный тип первого параметра"));
    if (!isInteger(1))
        return fail(QStringLiteral("Неправильный тип второго параметра"));
    try {
        // The same macro object receives the document in its new form, so the script's variable
        // stays usable. If the change throws, SetDoc is not reached and the object keeps its
        // document.
        object->SetDoc(ChangeDocumentForm(object->GetDoc(), intOf(1)));
    } catch (const std::exception &e) {
        return fail(ExceptionText(e));
    }
    // Clears the text a previous failed call may have left in the same variable.
    setString(2, QByteArray());
    returnBool(true);
}

void registerDocChangeForm() {
    vclkav::addProc(KAV_BOOL, "DocChangeForm", KavDocChangeForm);
}

} // namespace

// Fills the tables of function pointers through which the document code starts macros, and queues
// the registration of the built-ins. It has to run before those links are first called.
void RegisterDocumentMacros() {
    AddBuiltinRegistrar(90, RegisterPayDocProvider);
    AddBuiltinRegistrar(270, registerDocChangeForm);
    macroLinks().wrapDocument = [](TDoc *doc, bool restricted) {
        return WrapDocument(doc, restricted);
    };
    DocumentMacroLinks &links = documentMacroLinks();
    links.runDocMacro = &RunDocMacro;
    links.runMacroInt = &RunMacroInt;
    // The callback runs only if the macro returned an object that holds a document.
    links.runMacroForDocument = [](const QString &module, const QString &procedure, int value,
                                   const std::function<void(TDoc *)> &returned) {
        KavObject *object = nullptr;
        RunMacroIntObj(module, procedure, value, &object);
        if (!object)
            return;
        if (TDoc *doc = MacroObjectDocument(object))
            returned(doc);
        // Released after the callback, not before: releasing the last reference runs the
        // destructor, which cancels an open edit and gives the document back for reuse.
        ReleaseMacroObject(object);
    };
    links.runDocMacroStr = &RunDocMacroStr;
    links.runDocMacroForDocument = [](const QString &module, const QString &procedure, TDoc *doc,
                                      const std::function<void(TDoc *)> &returned) {
        KavObject *object = nullptr;
        // The procedure's answer is returned whether or not it also handed back an object; the
        // callback's work does not affect it.
        const bool answer = RunDocMacroObj(module, procedure, doc, &object);
        if (object) {
            if (TDoc *shown = MacroObjectDocument(object))
                returned(shown);
            ReleaseMacroObject(object);
        }
        return answer;
    };
    links.printDocuments = &PrintDocumentsByMacro;
    links.sendMailWithAttachment = &SendMailWithAttachment;
}

TKavPayDoc::TKavPayDoc() : KavProviderObject(&Table(), "KavPayDoc") {}

// Wraps a document that belongs to the caller. The document must outlive the object, whose
// destructor leaves it alone because wrapped_ is set.
TKavPayDoc::TKavPayDoc(TDoc *doc, bool restricted) : TKavPayDoc() {
    doc_ = doc;
    restricted_ = restricted;
    wrapped_ = true;
}

KavObjectTable &TKavPayDoc::Table() {
    return KavProvider<TKavPayDoc>::table();
}

// The address of the class's table serves as the type check. Without it the cast would treat an
// object of another provider as a TKavPayDoc.
TKavPayDoc *TKavPayDoc::Of(KavObject *obj) {
    if (!obj || obj->table != &Table())
        return nullptr;
    return static_cast<TKavPayDoc *>(KavProviderObject::from(obj));
}

// The object is created without a document check of its own, so null is turned away here.
KavObject *WrapDocument(TDoc *doc, bool restricted) {
    if (!doc)
        return nullptr;
    return (new TKavPayDoc(doc, restricted))->object();
}

namespace {

using namespace vclkav;

// A name's position is its index in property() and SetPropByIndex, so reordering the list changes
// what each name reads or writes.
const char *const PropertyNames[] = {"Rec", "Error", "Params", "isChange"};
// The order must match the Method enum, because the position found by name is used directly as the
// enum value. The counts 9 here and 4 for properties are repeated in the lookups and in
// Description, and have to change along with the lists.
const char *const MethodNames[] = {"Save",    "ChangeState", "SetMacro",    "Cancel", "SetSign",
                                   "ChkSign", "SendKvi",     "UpdRefField", "Refresh"};
enum Method {
    Save,
    ChangeState,
    SetMacro,
    Cancel,
    SetSign,
    ChkSign,
    SendKvi,
    UpdRefField,
    Refresh
};

// Names match without regard to letter case, so "save" and "SAVE" both find Save. Returns -1 when
// nothing matches.
int indexIn(const char *const *names, int count, const char *name) {
    for (int i = 0; i < count; ++i)
        if (qstricmp(names[i], name) == 0)
            return i;
    return -1;
}

int methodIndex(const char *name) {
    return indexIn(MethodNames, 9, name);
}

int propertyIndex(const char *name) {
    return indexIn(PropertyNames, 4, name);
}

KavDescEntry PropertyEntries[4];
KavDescEntry MethodEntries[9];
KavDescGroup Groups[2];
// Built once at static initialization. The groups point into the entry arrays instead of copying
// them, which is why the arrays are static too.
const KavDescription Description = [] {
    for (int i = 0; i < 4; ++i)
        PropertyEntries[i] = KavDescEntry{PropertyNames[i], i, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i)
        MethodEntries[i] = KavDescEntry{MethodNames[i], i, 0, 0, 0, 0};
    Groups[0] = KavDescGroup{4, PropertyEntries};
    Groups[1] = KavDescGroup{9, MethodEntries};
    return KavDescription{1, &Groups[0], 1, &Groups[1]};
}();

// For script text that arrives in the OEM code page, such as the Error property and the comment of
// ChangeState; Params and the macro names are read as ANSI.
QString oemText(const QByteArray &bytes) {
    return AnsiToText(OemToAnsi(bytes));
}

// Puts a view over the document's live data set into value. The data set still belongs to the
// document, and the prefix narrows the view to one table's fields; an empty one gives the whole
// record.
void returnRecordView(KavValue *value, db::DataSet *ds, const QString &prefix) {
    auto *view = new TKavOraDsRec;
    view->AttachDataSet(ds, prefix);
    kav().ValueSet(value, KAV_OBJECT, view->object());
}

// A document without a data set counts as not being edited.
bool editing(const TDoc *doc) {
    return doc->DataSet && (doc->DataSet->state() == db::DataSet::State::Edit ||
                            doc->DataSet->state() == db::DataSet::State::Insert);
}

} // namespace

// Only a document acquired by OpenDocument is given back. The edit is cancelled before InUse is
// cleared, since from then on the document can be handed to someone else with whatever state it
// has.
TKavPayDoc::~TKavPayDoc() {
    if (doc_ && !wrapped_) {
        if (doc_->DataSet && doc_->DataSet->state() == db::DataSet::State::Edit)
            doc_->DataSet->cancel();
        doc_->InUse = false;
    }
}

const KavDescription *TKavPayDoc::constantDescription() const {
    return &Description;
}

// Acquires a form's document and loads the record into it. Failures are logged and reported as
// false, exceptions from acquiring included; the caller then has to release the object.
bool TKavPayDoc::OpenDocument(int formId, qint64 docId, qint64 version, int menuItemId) {
    try {
        doc_ = AcquireDoc(formId, 0, menuItemId);
    } catch (const std::exception &) {
        LogMessage(
            QStringLiteral("Исключение при получения формы документа  ИД формы %1").arg(formId));
        return false;
    }
    if (!doc_) {
        LogMessage(QStringLiteral("Ошибка получения формы документа  ИД формы %1").arg(formId));
        return false;
    }
    if (!doc_->Open(docId, version)) {
        LogMessage(QStringLiteral("Ошибка получения из БД документа с ИД %1 ИД формы %2  %3")
                       .arg(docId)
                       .arg(formId)
                       .arg(doc_->LastError));
        // The document is returned at once and the pointer dropped, so the destructor does not
        // give it back a second time.
        doc_->InUse = false;
        doc_ = nullptr;
        return false;
    }
    return true;
}

// Needs a document, which both callers check. The value is cleared first, so a failed read leaves
// no old content in it. Returns 0 on success and -1 on failure.
int32_t TKavPayDoc::property(int index, KavValue *value) {
    kav().ValueClear(value);
    switch (index) {
    case 0:
        if (!doc_->DataSet)
            return -1;
        returnRecordView(value, doc_->DataSet.get(), {});
        return 0;
    case 1:
        KavSetText(value, doc_->LastError);
        return 0;
    case 2:
        kav().ValueSet(value, KAV_STRING, TextToAnsi(doc_->Params).constData());
        return 0;
    case 3: {
        const uint8_t b = editing(doc_) ? 1 : 0;
        kav().ValueSet(value, KAV_BOOL, &b);
        return 0;
    }
    default:
        return -1;
    }
}

// Resolves a name in a fixed order: methods, fixed properties, then the document's tables and
// calculated aliases. A table named like a method or property is therefore not reachable by name.
int32_t TKavPayDoc::GetPropByName(const char *name, KavValue *value) {
    if (!name)
        return -1;
    // The answer 1 tells a method from a property read, and it comes before the document check, so
    // methods are recognised on an object without a document too.
    if (methodIndex(name) >= 0)
        return 1;
    if (!doc_)
        return -1;
    const int p = propertyIndex(name);
    if (p >= 0)
        return property(p, value);
    const QString table = QString::fromLatin1(name);
    for (const QStringList *list : {&doc_->ChainTables, &doc_->CalcAliases})
        for (const QString &entry : *list)
            if (entry.compare(table, Qt::CaseInsensitive) == 0 && doc_->DataSet) {
                kav().ValueClear(value);
                // The prefix is built from the document's own spelling of the name. An entry PAYM
                // asked for as "paym" gives the prefix PAYM8, under which the column
                // PAYM8ID_SSTATE falls.
                returnRecordView(value, doc_->DataSet.get(), entry + QLatin1Char('8'));
                return 0;
            }
    return -1;
}

int32_t TKavPayDoc::GetPropByIndex(int32_t index, KavValue *value) {
    return doc_ ? property(index, value) : -1;
}

int32_t TKavPayDoc::SetPropByName(const char *name, KavValue *value) {
    // An unknown name becomes index -1, which SetPropByIndex refuses.
    return name ? SetPropByIndex(propertyIndex(name), value) : -1;
}

// Only Error and Params can be written, and only with strings. Rec and isChange are refused with
// -1.
int32_t TKavPayDoc::SetPropByIndex(int32_t index, KavValue *value) {
    if (!doc_ || !value || value->type != KAV_STRING)
        return -1;
    const QByteArray text(value->u.s ? value->u.s : "");
    if (index == 1)
        doc_->LastError = oemText(text);
    else if (index == 2)
        doc_->Params = AnsiToText(text);
    else
        return -1;
    return 0;
}

// The method's index is stored in id even when the call is then refused, so the caller can tell an
// unknown name, -1, from a known method that failed.
int32_t TKavPayDoc::CallMethodByName(const char *name, int32_t *id) {
    const int m = name ? methodIndex(name) : -1;
    if (id)
        *id = m;
    if (m < 0 || !doc_)
        return -1;
    // A restricted object offers only the signature methods and SendKvi; the others fail before
    // any of their code runs.
    if (restricted_ && m != SetSign && m != ChkSign && m != SendKvi)
        return -1;
    try {
        return runMethod(m) ? 0 : -1;
    } catch (const std::exception &e) {
        // What the document's method could not do (a right refused inside its unit, the
        // database) fails the macro's run, and whoever runs it is told as a window tells him.
        forms::ShowError(e);
        returnUndefined();
        return -1;
    }
}

// Returns true when the id was handled, even if the method itself failed: the macro then continues
// and sees false as the result. The script arguments of a method are counted from 1.
bool TKavPayDoc::runMethod(int id) {
    // A wrong argument is reported through LastError, which the macro can read as the Error
    // property.
    const auto refuse = [this](const QString &text) {
        doc_->LastError = text;
        returnBool(false);
        return true;
    };
    switch (id) {
    case Save:
        returnBool(doc_->Save(true));
        return true;
    // Arguments are the state, an error code (0 if not an integer), a comment and a timestamp.
    // Only the state is required.
    case ChangeState: {
        if (!isInteger(1))
            return refuse(QStringLiteral("Неправильный тип идентификатора состояния"));
        QDateTime history;
        // Just the date part of the timestamp is used, with the time set to midnight; without a
        // timestamp the date stays null.
        if (isType(4, KAV_TIMESTAMP))
            history = QDateTime(PackedToDate(arg(4)->u.ts.date), QTime(0, 0));
        returnBool(doc_->ChangeState(intOf(1), isInteger(2) ? intOf(2) : 0, true, history,
                                     isString(3) ? oemText(bytesOf(3)) : QString()));
        return true;
    }
    case SetMacro:
        if (!isString(1))
            return refuse(QStringLiteral("Неправильный тип имени макрофайла"));
        doc_->PreCommitFile = AnsiToText(bytesOf(1));
        if (!isString(2))
            return refuse(QStringLiteral("Неправильный тип имени макрофункции"));
        doc_->PreCommitProc = AnsiToText(bytesOf(2));
        returnBool(true);
        return true;
    case Cancel:
        // Cancelling with no edit in progress does nothing and still counts as a successful call.
        if (editing(doc_))
            doc_->DataSet->cancel();
        return true;
    case SetSign:
    case ChkSign:
        if (!isInteger(1))
            return refuse(QStringLiteral("Неправильный тип идентификатора подписи"));
        {
            // The macro's own text, when it passes one, is signed instead of the record.
            const QByteArray text = isString(2) ? bytesOf(2) : QByteArray();
            // Null means that no text was passed, while an empty string still gives a non-null
            // pointer, so the two cases stay distinct. The pointer refers to text and is valid
            // only inside this block.
            const char *data = isString(2) ? text.constData() : nullptr;
            returnBool(id == SetSign ? doc_->SetSign(intOf(1), 0, data, true)
                                     : doc_->ChkSign(intOf(1), 0, data, true));
        }
        return true;
    case SendKvi:
        if (!isString(1))
            return refuse(QStringLiteral("Неправильный тип параметра"));
        // Only the low byte of the answer decides: 0x101 gives true, 0x100 gives false.
        returnBool((doc_->SendKvi(AnsiToText(bytesOf(1))) & 0xFF) != 0);
        return true;
    case UpdRefField:
        doc_->UpdRefField();
        return true;
    case Refresh:
        // The same document is read again by its id, with version 0 and not the version it was
        // first opened with.
        doc_->Open(doc_->DocId, 0);
        return true;
    default:
        return false;
    }
}

namespace {

// TKavPayDoc(form id, document id, [record version], [menu item]).
void KavTKavPayDoc() {
    // Both ids must be integers. The version and menu item fall back to 0 when they are absent or
    // of another type.
    if (!isInteger(0) || !isInteger(1)) {
        returnUndefined();
        return;
    }
    auto *obj = new TKavPayDoc;
    if (obj->OpenDocument(intOf(0), intOf(1), isInteger(2) ? intOf(2) : 0,
                          isInteger(3) ? intOf(3) : 0)) {
        kav().ReturnVal(KAV_OBJECT, obj->object());
        return;
    }
    // Nothing was handed to the script, so the unopened object is released here.
    obj->Release();
    returnUndefined();
}

} // namespace

// The name TKavPayDoc is registered as a function as well, which is how a macro creates the
// object.
void RegisterPayDocProvider() {
    KavProvider<TKavPayDoc>::registerProvider();
    addProc(KAV_OBJECT, "TKavPayDoc", KavTKavPayDoc);
}
