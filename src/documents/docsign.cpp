// Signing a document and checking its signatures through the crypto plug-ins: the signed bytes
// of the record, the signature table rows and the key permissions.
#include "documents.h"
#include "listguard.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dberror.h"
#include "db/dictionary.h"
#include "db/query.h"

#include <QFile>
#include <QHash>

namespace {

DocSignMacroRunner &signMacroRunner() {
    static DocSignMacroRunner runner;
    return runner;
}

// The number of characters an edit mask fixes: the positions of a mask whose every position is
// required (0, L, A, C), and its literals when the mask keeps them in the value (the second part
// of "mask;1;_" is not 0); 0 when the mask is empty or has an optional position (9, #, l, a, c).
int fixedMaskLength(const QString &mask) {
    const QStringList parts = mask.split(QLatin1Char(';'));
    const QString positions = parts.value(0);
    const bool keepsLiterals = parts.size() < 2 || parts.at(1).trimmed() != QLatin1String("0");
    int length = 0;
    bool required = false;
    for (qsizetype i = 0; i < positions.size(); ++i) {
        switch (positions.at(i).unicode()) {
        case '!': // blanks trimmed, case conversions
        case '>':
        case '<':
            break;
        case '0':
        case 'L':
        case 'A':
        case 'C':
            ++length;
            required = true;
            break;
        case '9':
        case '#':
        case 'l':
        case 'a':
        case 'c':
            return 0;
        case '\\': // the next character is a literal
            ++i;
            [[fallthrough]];
        default:
            length += keepsLiterals ? 1 : 0;
        }
    }
    return required ? length : 0;
}

} // namespace

// One signed field: the data-set column whose value is signed, and the table column whose type
// says how the value goes into the bytes (none: a calculated field, signed as its text).
struct SignedColumn {
    QString column;
    QString table, tableColumn;
    SignClass kind = SignClass::Text;
};

// A signed text field whose edit mask fixes its length.
struct FixedText {
    QString column;
    QString caption;
    int length = 0;
};

// What signing a record of the form needs from one signature to the next: the signed columns and
// how each goes into the bytes, the signed texts of fixed length, and the prepared statements of
// the signature and permission tables. The fields are the document's, read with it; the column
// types are read again whenever the dictionary's stamp of their tables moves.
struct SignLayout {
    explicit SignLayout(const TDoc &doc);
    // The signed columns once, then their kinds again when their tables' definitions changed.
    void refresh(const TDoc &doc);

    bool columnsRead = false;
    std::vector<SignedColumn> columns;
    std::vector<FixedText> fixedTexts;
    std::unique_ptr<db::DictionaryStamp> stamp;
    QByteArray kindsStamp; // the stamp the kinds were read at
    db::Query permission, removeSign, insertSign, selectSign;

private:
    void readColumns(const TDoc &doc);
};

SignLayout::SignLayout(const TDoc &doc)
    : permission(
          DM->OSMain,
          QStringLiteral("select t.KEYID from nsign t where t.KEYID  = :KEYID and t.id_ssign "
                         " = :ID_SSIGN and t.ID_SCRYPTOSYS = :ID_SCRYPTOSYS and t.NODEID = "
                         ":NODEID")),
      removeSign(DM->OSMain, QStringLiteral("delete from ") + doc.SignTable +
                                 QStringLiteral(" where ") + doc.KeyColumn +
                                 QStringLiteral(" = :ID and id_ssign  = :ID_SSIGN")),
      insertSign(DM->OSMain,
                 QStringLiteral("insert into ") + doc.SignTable + QStringLiteral(" (") +
                     doc.KeyColumn +
                     QStringLiteral(", ID_SSIGN, ID_SCRYPTOSYS, KEYID, SIGNLENGTH, SIGN ) "
                                    "values  (:ID, :ID_SSIGN, :ID_SCRYPTOSYS, :KEYID, "
                                    ":SIGNLENGTH, :SIGN)")),
      selectSign(DM->OSMain, QStringLiteral("select t.SIGN, t.KEYID from ") + doc.SignTable +
                                 QStringLiteral(" t where t.") + doc.KeyColumn +
                                 QStringLiteral(" = :ID and t.id_ssign  = :ID_SSIGN")) {}

void SignLayout::readColumns(const TDoc &doc) {
    constexpr int TextFieldType = 1;
    columns.clear();
    fixedTexts.clear();
    QStringList tables;
    for (const auto &f : doc.Fields) {
        if (!f->IsSign)
            continue;
        SignedColumn c;
        c.column = doc.DataFieldOf(*f);
        const bool own = c.column.compare(f->aliasColumn(), Qt::CaseInsensitive) == 0;
        if (own) {
            if (!f->IsCalc) {
                c.table = f->tbname;
                c.tableColumn = f->NAME;
            }
        } else if (f->Lkp && !f->Lkp->Fields.empty()) {
            c.table = f->Lkp->tablename;
            c.tableColumn = f->Lkp->Fields.front()->ChildName;
        } else if (!f->lkptable_name.isEmpty()) {
            c.table = f->lkptable_name;
            c.tableColumn = f->RefField;
        }
        if (!c.table.isEmpty())
            tables << c.table;
        // The text of a lookup standing in a field's place has no length of the form's.
        const int length =
            own && !f->IsCalc && f->typefield == TextFieldType ? fixedMaskLength(f->Mask) : 0;
        if (length > 0)
            fixedTexts.push_back({c.column, f->TEXT, length});
        columns.push_back(std::move(c));
    }
    stamp = std::make_unique<db::DictionaryStamp>(DM->OSMain, tables);
    kindsStamp.clear();
    columnsRead = true;
}

void SignLayout::refresh(const TDoc &doc) {
    if (!columnsRead)
        readColumns(doc);
    const QByteArray now = stamp->read();
    if (now == kindsStamp)
        return;
    db::Dictionary dictionary(DM->OSMain);
    QHash<QString, QVector<db::ColumnInfo>> tables;
    for (SignedColumn &c : columns) {
        if (c.table.isEmpty())
            continue;
        const QString key = c.table.toUpper();
        auto it = tables.find(key);
        if (it == tables.end())
            it = tables.insert(key, dictionary.columns(key));
        c.kind = SignClass::Text;
        for (const db::ColumnInfo &info : *it) {
            if (info.name.compare(c.tableColumn, Qt::CaseInsensitive) == 0) {
                c.kind = SignClassOf(info);
                break;
            }
        }
    }
    kindsStamp = now;
}

void SignLayoutDeleter::operator()(SignLayout *layout) const {
    delete layout;
}

namespace {

// The signed texts follow one another without separators, as peers verify them: a signed text
// field whose edit mask fixes its length must hold exactly that many characters (or none), so that
// no character moves between it and its neighbour leaving the same bytes. Fields whose length the
// form only bounds (LEN) are not checked. An empty text when every length is right.
QString lengthError(const TDoc &doc, const SignLayout &layout) {
    for (const FixedText &f : layout.fixedTexts) {
        const qsizetype length = doc.DataSet->value(f.column).toString().size();
        if (length != 0 && length != f.length)
            return QStringLiteral(" -  в поле '%1' %2, а по форме должно быть %3")
                .arg(f.caption, RuCount(length, QStringLiteral("символ"), QStringLiteral("символа"),
                                        QStringLiteral("символов")))
                .arg(f.length);
    }
    return {};
}

// The data a plug-in signs or checks: the text, the sign buffer or the macro's text.
struct SignData {
    QByteArray bytes;
    QString error;            // the tail after the prefix; empty when the data were built
    bool macroFailed = false; // the plug-in's macro gave no text: nothing said of the document
};

SignData signData(TDoc &doc, const SignLayout &layout, CryptPlugin &plugin, const char *text,
                  bool direct, int macroKind) {
    SignData d;
    if (direct && text) {
        d.bytes = QByteArray(text);
    } else {
        const char *data = nullptr;
        const qint32 length = doc.GetSignBuffer(&data);
        if (!data) {
            d.error = QStringLiteral(" -  ошибка формирования буфера документа");
            return d;
        }
        d.error = lengthError(doc, layout);
        if (!d.error.isEmpty())
            return d;
        d.bytes = QByteArray(data, length);
    }
    if (!direct && !plugin.MacroModule.isEmpty() && !plugin.MacroProc.isEmpty()) {
        QString out;
        const int n = signMacroRunner() ? signMacroRunner()(macroKind, plugin.MacroModule,
                                                            plugin.MacroProc, &doc, &out)
                                        : 0;
        if (n < 1) {
            d.error = QStringLiteral(" -  ошибка при выполнении макроса подготовки строки "
                                     "реквизитов");
            d.macroFailed = true;
            return d;
        }
        d.bytes = TextToAnsi(QStringView(out).left(n));
    }
    return d;
}

const QString PermissionLookupFailed =
    QStringLiteral(" -  ошибка при поиске в таблице разрешений: ");

// With NEEDCHKSGN a key signs and checks a document only when NSIGN permits it for the signature
// type, the plug-in and the document's installation: the tail of the refusal, empty when permitted.
QString keyPermissionError(const TDoc &doc, SignLayout &layout, const QString &keyId, int signType,
                           int pluginId) {
    if (!NEEDCHKSGN)
        return {};
    try {
        db::Query &q = layout.permission;
        q.bind(QStringLiteral("KEYID"), keyId);
        q.bind(QStringLiteral("ID_SSIGN"), signType);
        q.bind(QStringLiteral("ID_SCRYPTOSYS"), pluginId);
        q.bind(QStringLiteral("NODEID"), doc.NodeId);
        q.execute();
        const bool permitted = q.next();
        while (q.next()) {
        }
        if (permitted)
            return {};
    } catch (const db::DbError &e) {
        return PermissionLookupFailed + QString::fromUtf8(e.what());
    }
    return QStringLiteral(" -  Идентификатор ключа ") + keyId + QStringLiteral(" недопустим");
}

bool fail(TDoc &doc, const QString &text) {
    doc.LastError = text;
    LogMessage(text);
    return false;
}

void fitBuffers(CryptPlugin &p) {
    if (p.SignatureBuffer.size() < p.SignatureSize)
        p.SignatureBuffer.resize(p.SignatureSize);
    if (p.KeyIdBuffer.size() < p.KeyIdSize)
        p.KeyIdBuffer.resize(p.KeyIdSize);
}

} // namespace

void SetDocSignMacroRunner(DocSignMacroRunner runner) {
    signMacroRunner() = std::move(runner);
}

DocumentMacroLinks &documentMacroLinks() {
    static DocumentMacroLinks links;
    return links;
}

bool RunDocumentMacro(const QString &module, const QString &procedure, TDoc *doc) {
    const auto &run = documentMacroLinks().runDocMacro;
    return run && run(module, procedure, doc);
}

SignLayout &TDoc::signLayout() {
    if (!signLayout_)
        signLayout_.reset(new SignLayout(*this));
    return *signLayout_;
}

void TDoc::BuildSignBuffer() {
    SignBuffer.close();
    SignBuffer.setData(QByteArray());
    SignBuffer.open(QIODevice::WriteOnly);
    SignLayout &layout = signLayout();
    layout.refresh(*this);
    for (const SignedColumn &c : layout.columns)
        AppendSignValue(SignBuffer, c.kind, DataSet->value(c.column));
    SignBuffer.close();
}

qint32 TDoc::GetSignBuffer(const char **data) {
    BuildSignBuffer();
    const QByteArray &bytes = SignBuffer.buffer();
    *data = bytes.isEmpty() ? nullptr : bytes.constData();
    return qint32(bytes.size());
}

bool TDoc::SetSign(int signType, int pluginId, const char *text, bool direct) {
    if (!MayWrite())
        return false;
    const QString form = QString::number(FormCode), id = QString::number(DocId);
    if (SignTable.isEmpty())
        return fail(*this, QStringLiteral("Для формы документа ") + form +
                               QStringLiteral(", идентификатор ") + id +
                               QStringLiteral(" не предусмотрено наложение подписи"));
    const QString prefix =
        QStringLiteral("Подпись документа формы ") + form + QStringLiteral(", идентификатор ") + id;
    CryptPlugin *plugin = FindCryptPluginById(pluginId);
    if (!plugin)
        return fail(*this, prefix + QStringLiteral(" - не найден плагин плагин с ИД: ") +
                               QString::number(pluginId));
    if (!InitCryptPlugin(plugin, false))
        return fail(*this, prefix + QStringLiteral(" - не не инициализирована подпись"));
    SignLayout &layout = signLayout();
    const SignData d = signData(*this, layout, *plugin, text, direct, 0);
    if (!d.error.isEmpty())
        return fail(*this, prefix + d.error);

    int32_t result = 0, signatureLength = 0;
    QByteArray signature, keyId;
    {
        CryptPluginLock guard(*plugin);
        fitBuffers(*plugin);
        // The key-id buffer keeps what sign-in put there ("null") until a plug-in writes a key.
        result = plugin->CryptSign(d.bytes.constData(), int32_t(d.bytes.size()),
                                   plugin->SignatureBuffer.data(), &signatureLength,
                                   plugin->KeyIdBuffer.data());
        // A plug-in that reports more than its buffer holds is not believed past the buffer.
        signature = plugin->SignatureBuffer.left(
            qBound(0, int(signatureLength), int(plugin->SignatureBuffer.size())));
        plugin->KeyIdBuffer[plugin->KeyIdBuffer.size() - 1] = '\0';
        keyId = QByteArray(plugin->KeyIdBuffer.constData());
    }
    if (result != 0)
        return fail(*this, QStringLiteral("Подпись плагином ") + plugin->Name +
                               QStringLiteral(", документа формы ") + form +
                               QStringLiteral(", идентификатор платежа ") + id +
                               QStringLiteral(" - ошибка ") + plugin->ErrorText(result));
    // A key that could not pass the check signs nothing.
    if (const QString refused =
            keyPermissionError(*this, layout, AnsiToText(keyId), signType, plugin->Id);
        !refused.isEmpty())
        return fail(*this, prefix + refused);

    // The old signature goes only together with a successful insert of the new one.
    static const QString Savepoint = QStringLiteral("TDOC_SETSIGN");
    DM->OSMain.savepoint(Savepoint);
    try {
        layout.removeSign.bind(QStringLiteral("ID"), DocId);
        layout.removeSign.bind(QStringLiteral("ID_SSIGN"), signType);
        layout.removeSign.execute();
    } catch (const db::DbError &e) {
        DM->OSMain.rollbackTo(Savepoint);
        return fail(*this, prefix + QStringLiteral(" -  ошибка при удалении подписи: ") +
                               QString::fromUtf8(e.what()));
    }
    try {
        db::Query &q = layout.insertSign;
        q.bind(QStringLiteral("ID"), DocId);
        q.bind(QStringLiteral("ID_SSIGN"), signType);
        q.bind(QStringLiteral("ID_SCRYPTOSYS"), plugin->Id);
        q.bind(QStringLiteral("KEYID"), AnsiToText(keyId));
        q.bind(QStringLiteral("SIGNLENGTH"), int(signature.size()));
        q.bind(QStringLiteral("SIGN"), signature);
        q.execute();
    } catch (const db::DbError &e) {
        DM->OSMain.rollbackTo(Savepoint);
        return fail(*this, prefix + QStringLiteral(" -  ошибка вставки подписи: ") +
                               QString::fromUtf8(e.what()));
    }
    DM->OSMain.releaseSavepoint(Savepoint);
    return true;
}

namespace {

SignCheck fails(const QString &text, bool missing = false) {
    return {SignVerdict::Fails, text, {}, missing};
}

SignCheck unjudged(const QString &text, const QString &cause) {
    return {SignVerdict::Unjudged, text, cause, false};
}

// The signature binds the payment's node and number: a second row under them is a copy, and
// neither row's signature is taken for it. The refusal, none when there is no copy; a failed
// look-up cannot judge.
std::optional<SignCheck> twinOf(const TDoc &doc, const QString &prefix) {
    if (!doc.IsPayment || doc.NodePaymentId == 0)
        return std::nullopt;
    try {
        db::Query q(DM->OSMain, QStringLiteral("select min(ID_PAYM) from %1.PAYM where NODEID = :N "
                                               "and NODEPAYMENTID = :P and ID_PAYM <> :ID")
                                    .arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("N"), doc.NodeId);
        q.bind(QStringLiteral("P"), doc.NodePaymentId);
        q.bind(QStringLiteral("ID"), doc.DocId);
        q.execute();
        if (q.next() && !q.field(0).isNull())
            return fails(prefix + QStringLiteral(" -  под тем же номером есть другой документ (ИД "
                                                 "%1), подпись не может относиться к обоим")
                                      .arg(q.field(0).toLongLong()));
    } catch (const std::exception &e) {
        const QString why =
            QStringLiteral("ошибка при поиске документов под тем же номером: ") + ExceptionText(e);
        return unjudged(prefix + QStringLiteral(" -  ") + why, why);
    }
    return std::nullopt;
}

} // namespace

SignCheck TDoc::checkSignature(int signType, int pluginId, const char *text, bool direct) {
    const QString form = QString::number(FormCode), id = QString::number(DocId);
    if (SignTable.isEmpty())
        return fails(QStringLiteral("Для формы документа ") + form +
                     QStringLiteral(", идентификатор ") + id +
                     QStringLiteral(" не предусмотрена проверка подписи"));
    const QString prefix = QStringLiteral("Проверка подписи документа формы ") + form +
                           QStringLiteral(", идентификатор ") + id;
    if (std::optional<SignCheck> twin = twinOf(*this, prefix))
        return *twin;
    CryptPlugin *plugin = FindCryptPluginById(pluginId);
    if (!plugin) {
        const QString why = QStringLiteral("не найден плагин c ИД: ") + QString::number(pluginId);
        return unjudged(prefix + QStringLiteral(" - ") + why, why);
    }
    if (!InitCryptPlugin(plugin, false))
        return unjudged(prefix + QStringLiteral(" - не инициализирована подпись"),
                        QStringLiteral("криптоплагин %1 не готов к работе: %2")
                            .arg(plugin->Name, plugin->SignInFailure.isEmpty()
                                                   ? QStringLiteral("вход не выполнен")
                                                   : plugin->SignInFailure));

    SignLayout &layout = signLayout();
    QByteArray signature;
    QString keyId;
    try {
        db::Query &q = layout.selectSign;
        q.bind(QStringLiteral("ID"), DocId);
        q.bind(QStringLiteral("ID_SSIGN"), signType);
        q.execute();
        if (!q.next())
            return fails(prefix + QStringLiteral(" -  ошибка: подпись типа ") +
                             QString::number(signType) + QStringLiteral(" не обнаружена"),
                         true);
        signature = q.field(0).toByteArray();
        keyId = q.field(1).toString();
        while (q.next()) {
        }
    } catch (const db::DbError &e) {
        const QString why =
            QStringLiteral("ошибка при поиске подписи: ") + QString::fromUtf8(e.what());
        return unjudged(prefix + QStringLiteral(" -  ") + why, why);
    }
    if (signature.size() > plugin->SignatureSize)
        return fails(prefix + QStringLiteral(" -  ошибка: длина подписи %1 превышает размер "
                                             "буфера %2")
                                  .arg(signature.size())
                                  .arg(plugin->SignatureSize));

    const SignData d = signData(*this, layout, *plugin, text, direct, 1);
    if (d.macroFailed)
        return unjudged(prefix + d.error, d.error.mid(4));
    if (!d.error.isEmpty())
        return fails(prefix + d.error);
    if (FULLTRACE) {
        QFile trace(QString::number(DocId, 16).toUpper().rightJustified(8, QLatin1Char('0')) +
                    QStringLiteral(".Sgn"));
        if (trace.open(QIODevice::WriteOnly | QIODevice::Truncate))
            trace.write(d.bytes);
    }

    int32_t result = 0;
    {
        CryptPluginLock guard(*plugin);
        fitBuffers(*plugin);
        memcpy(plugin->SignatureBuffer.data(), signature.constData(), size_t(signature.size()));
        int32_t signatureLength = int32_t(signature.size());
        const QByteArray key = TextToAnsi(keyId);
        result = plugin->CryptCheck(d.bytes.constData(), int32_t(d.bytes.size()),
                                    plugin->SignatureBuffer.constData(), &signatureLength,
                                    key.constData());
    }
    if (result != 0) {
        const QString text = QStringLiteral("Проверка подписи плагином ") + plugin->Name +
                             QStringLiteral(" документа формы ") + form +
                             QStringLiteral(", идентификатор платежа ") + id +
                             QStringLiteral(" - ошибка ") + plugin->ErrorText(result);
        CreateJournalEvent(70, text, QString(), QString(), 1);
        return fails(text);
    }
    const QString refused = keyPermissionError(*this, layout, keyId, signType, plugin->Id);
    if (refused.isEmpty())
        return {};
    if (refused.startsWith(PermissionLookupFailed))
        return unjudged(prefix + refused, refused.mid(4));
    return fails(prefix + refused);
}

bool TDoc::ChkSign(int signType, int pluginId, const char *text, bool direct) {
    const SignCheck c = checkSignature(signType, pluginId, text, direct);
    if (c.ok())
        return true;
    return fail(*this, c.text);
}

SignCheck TDoc::CheckSignatures(int signType) {
    const QString name = DocumentStaffName(*this);
    const auto named = [&name](SignCheck c) {
        c.text = name + QStringLiteral(": ") + c.text;
        return c;
    };
    if (signType == 0 && !KeepsSignatures)
        return {};
    if (SignTable.isEmpty())
        return fails(name + QStringLiteral(": форма документа не хранит подписей"));
    QList<QPair<int, int>> signatures; // type, plug-in
    QString typeText;
    try {
        db::Query q(DM->OSMain,
                    QStringLiteral("select ID_SSIGN, ID_SCRYPTOSYS from ") + SignTable +
                        QStringLiteral(" where ") + KeyColumn +
                        QStringLiteral(" = :ID and SIGN is not null") +
                        (signType != 0 ? QStringLiteral(" and ID_SSIGN = :T") : QString()) +
                        QStringLiteral(" order by ID_SSIGN"));
        q.bind(QStringLiteral("ID"), DocId);
        if (signType != 0)
            q.bind(QStringLiteral("T"), signType);
        q.execute();
        while (q.next())
            signatures.append({q.field(0).toInt(), q.field(1).toInt()});
        if (signatures.isEmpty() && signType != 0) {
            q.setSql(QStringLiteral("select TEXT from %1.SSIGN where ID_SSIGN = :T")
                         .arg(DM->OSMain.schema()));
            q.bind(QStringLiteral("T"), signType);
            q.execute();
            typeText = q.next() ? q.field(0).toString() : QString::number(signType);
        }
    } catch (const std::exception &e) {
        const QString why = QStringLiteral("ошибка при поиске подписей: ") + ExceptionText(e);
        return unjudged(name + QStringLiteral(": ") + why, why);
    }
    if (signatures.isEmpty())
        return fails(name + (signType != 0 ? QStringLiteral(": нет подписи \"%1\"").arg(typeText)
                                           : QStringLiteral(": документ не подписан")),
                     true);
    for (const auto &[type, plugin] : signatures) {
        if (SignCheck c = checkSignature(type, plugin, nullptr, false); !c.ok())
            return named(std::move(c));
    }
    return {};
}

SignCheck CheckDocumentSignatures(int formId, qint64 id, qint64 version, int signType,
                                  std::optional<qint64> storedVersion) {
    const QString name = QStringLiteral("Документ ИД %1: ").arg(id);
    TDoc *doc = nullptr;
    try {
        doc = AcquireDoc(formId, 0, 0);
    } catch (const std::exception &e) {
        return unjudged(name + ExceptionText(e), ExceptionText(e));
    }
    struct Release {
        TDoc *doc;
        ~Release() { doc->InUse = false; }
    } release{doc};
    const SignCheck changed{SignVerdict::Changed, name + DocumentNotFoundText(), {}, false};
    // A form that keeps no signatures asks only that the document is still at the version read.
    if (storedVersion && signType == 0 && !doc->KeepsSignatures)
        return version == 0 || *storedVersion == version ? SignCheck{} : changed;
    if (!doc->Open(id, version))
        return doc->LastError == DocumentNotFoundText()
                   ? changed
                   : unjudged(name + doc->LastError, doc->LastError);
    SignCheck c = doc->CheckSignatures(signType);
    doc->DataSet->close();
    return c;
}
