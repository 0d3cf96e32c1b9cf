// Signing a document and checking its signatures through the crypto plug-ins: the signed bytes
// of the record, the signature table rows and the key permissions; and the checks of many
// documents of a form, whose records, signatures and copies are read in blocks.
#include "documents.h"
#include "listguard.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dberror.h"
#include "db/dictionary.h"
#include "db/query.h"

#include <QFile>
#include <QHash>
#include <QMap>
#include <QSet>
#include <algorithm>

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
    QByteArray kindsStamp;  // the stamp the kinds were read at
    quint64 kindsRound = 0; // the round of checks they were last confirmed in
    bool pinned = false;    // a check over many documents holds the kinds it confirmed
    // While pinned: each key's permission as NSIGN answered it (key id, type, plug-in, node).
    QHash<QString, bool> permitted;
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
    // The tables' definitions are read once per check over many documents and once per round.
    const quint64 round = SignRoundSerial();
    if (!kindsStamp.isEmpty() && (pinned || (round != 0 && round == kindsRound)))
        return;
    const QByteArray now = stamp->read();
    kindsRound = round;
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
    const QString refused =
        QStringLiteral(" -  Идентификатор ключа ") + keyId + QStringLiteral(" недопустим");
    const QString key =
        QStringLiteral("%1\n%2\n%3\n%4").arg(keyId).arg(signType).arg(pluginId).arg(doc.NodeId);
    if (layout.pinned) {
        if (const auto known = layout.permitted.constFind(key);
            known != layout.permitted.constEnd())
            return *known ? QString() : refused;
    }
    bool permitted = false;
    try {
        db::Query &q = layout.permission;
        q.bind(QStringLiteral("KEYID"), keyId);
        q.bind(QStringLiteral("ID_SSIGN"), signType);
        q.bind(QStringLiteral("ID_SCRYPTOSYS"), pluginId);
        q.bind(QStringLiteral("NODEID"), doc.NodeId);
        q.execute();
        permitted = q.next();
        while (q.next()) {
        }
    } catch (const db::DbError &e) {
        return PermissionLookupFailed + QString::fromUtf8(e.what());
    }
    if (layout.pinned)
        layout.permitted.insert(key, permitted);
    return permitted ? QString() : refused;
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

QString TDoc::reloadStored() {
    try {
        if (LockDocumentRow(DM->OSMain, MainTable, KeyColumn, DocId).isEmpty())
            return DocumentNotFoundText();
        const QString versionField = MainTable + QLatin1Char('8') + versionColumn_;
        if (DataSet->fieldIndex(versionField) >= 0) {
            db::Query q(DM->OSMain,
                        QStringLiteral("select %1 from %2.%3 where %4 = :ID")
                            .arg(versionColumn_, DM->OSMain.schema(), MainTable, KeyColumn));
            q.bind(QStringLiteral("ID"), DocId);
            q.execute();
            const bool same =
                q.next() && q.field(0).toLongLong() == DataSet->value(versionField).toLongLong();
            while (q.next()) {
            }
            if (!same)
                return DocumentNotFoundText();
        }
    } catch (const std::exception &e) {
        return ExceptionText(e);
    }
    if (!Open(DocId, 0))
        return LastError;
    return {};
}

bool TDoc::ChangesSignedData() {
    if (IsNew || SignTable.isEmpty() || !DataSet || DataSet->state() != db::DataSet::State::Edit)
        return false;
    try {
        SignLayout &layout = signLayout();
        layout.refresh(*this);
        const bool changed = std::any_of(
            layout.columns.begin(), layout.columns.end(), [this](const SignedColumn &c) {
                return DataSet->fieldIndex(c.column) >= 0 && DataSet->valueChanged(c.column);
            });
        if (!changed)
            return false;
        db::Query q(DM->OSMain, QStringLiteral("select count(*) from ") + SignTable +
                                    QStringLiteral(" where ") + KeyColumn +
                                    QStringLiteral(" = :ID"));
        q.bind(QStringLiteral("ID"), DocId);
        q.execute();
        const bool held = q.next() && q.field(0).toLongLong() > 0;
        while (q.next()) {
        }
        return held;
    } catch (const std::exception &e) {
        LogMessage(DocumentStaffName(*this, true) +
                   QStringLiteral(": не удалось узнать, подписан ли документ: ") +
                   ExceptionText(e));
        return false;
    }
}

bool TDoc::SetSign(int signType, int pluginId, const char *text, bool direct) {
    if (!MayWrite())
        return false;
    const QString form = QString::number(FormCode), id = QString::number(DocId);
    if (SignTable.isEmpty())
        return fail(*this, QStringLiteral("Для формы документа ") + form +
                               QStringLiteral(", идентификатор ") + id +
                               QStringLiteral(" не предусмотрено наложение подписи"));
    // A signature covers the document as it is stored: a record never stored, or holding a
    // change not stored yet, is not signed.
    if (IsNew || DataSet->state() == db::DataSet::State::Edit ||
        DataSet->state() == db::DataSet::State::Insert)
        return fail(*this, QStringLiteral("Сохраните документ перед подписью"));
    const QString prefix =
        QStringLiteral("Подпись документа формы ") + form + QStringLiteral(", идентификатор ") + id;
    CryptPlugin *plugin = FindCryptPluginById(pluginId);
    if (!plugin)
        return fail(*this, prefix + QStringLiteral(" - не найден плагин плагин с ИД: ") +
                               QString::number(pluginId));
    if (!InitCryptPlugin(plugin, false))
        return fail(*this, prefix + QStringLiteral(" - не не инициализирована подпись"));
    // The row is locked, read again and signed in one unit of work, which goes back on every
    // refusal (and ends the transaction it began) and otherwise is the caller's to commit: the
    // old signature goes only together with a successful insert of the new one. A right the unit
    // asks and is refused passes to the caller as the unit's exception.
    db::Transaction unit(DM->OSMain, db::Transaction::CallerEnds{});
    if (const QString why = reloadStored(); !why.isEmpty()) {
        // Changed or gone meanwhile: whoever shows the document reads it again, so that the
        // next signing signs what is stored now instead of being refused the same way.
        RefreshRequested = true;
        return fail(*this, prefix + QStringLiteral(" - ") + why);
    }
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

    try {
        layout.removeSign.bind(QStringLiteral("ID"), DocId);
        layout.removeSign.bind(QStringLiteral("ID_SSIGN"), signType);
        layout.removeSign.execute();
    } catch (const db::DbError &e) {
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
        if (e.code() == db::DbError::UniqueViolation)
            return fail(*this, prefix + QStringLiteral(" - документ в это же время подписан этой "
                                                       "подписью другим пользователем"));
        return fail(*this, prefix + QStringLiteral(" -  ошибка вставки подписи: ") +
                               QString::fromUtf8(e.what()));
    }
    unit.commit();
    return true;
}

namespace {

SignCheck fails(const QString &text, bool missing = false) {
    return {SignVerdict::Fails, text, {}, missing};
}

SignCheck unjudged(const QString &text, const QString &cause) {
    return {SignVerdict::Unjudged, text, cause, false};
}

QString checkPrefix(const TDoc &doc) {
    return QStringLiteral("Проверка подписи документа формы ") + QString::number(doc.FormCode) +
           QStringLiteral(", идентификатор ") + QString::number(doc.DocId);
}

// The signature binds the payment's node and number: a second row under them is a copy, and
// neither row's signature is taken for it.
SignCheck twinRefusal(const QString &prefix, qint64 other) {
    return fails(prefix + QStringLiteral(" -  под тем же номером есть другой документ (ИД "
                                         "%1), подпись не может относиться к обоим")
                              .arg(other));
}

SignCheck twinLookupFailed(const QString &prefix, const QString &error) {
    const QString why = QStringLiteral("ошибка при поиске документов под тем же номером: ") + error;
    return unjudged(prefix + QStringLiteral(" -  ") + why, why);
}

bool mayHaveTwin(const TDoc &doc) {
    return doc.IsPayment && doc.NodePaymentId != 0;
}

// The copy refusal of the document, none when there is no copy; a failed look-up cannot judge.
std::optional<SignCheck> twinOf(const TDoc &doc, const QString &prefix) {
    if (!mayHaveTwin(doc))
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
            return twinRefusal(prefix, q.field(0).toLongLong());
    } catch (const std::exception &e) {
        return twinLookupFailed(prefix, ExceptionText(e));
    }
    return std::nullopt;
}

// The signing plug-in of a check, signed in; none, with the verdict, when it cannot be judged.
CryptPlugin *checkingPlugin(const QString &prefix, int pluginId, SignCheck *verdict) {
    CryptPlugin *plugin = FindCryptPluginById(pluginId);
    if (!plugin) {
        const QString why = QStringLiteral("не найден плагин c ИД: ") + QString::number(pluginId);
        *verdict = unjudged(prefix + QStringLiteral(" - ") + why, why);
        return nullptr;
    }
    if (!InitCryptPlugin(plugin, false)) {
        *verdict = unjudged(prefix + QStringLiteral(" - не инициализирована подпись"),
                            QStringLiteral("криптоплагин %1 не готов к работе: %2")
                                .arg(plugin->Name, plugin->SignInFailure.isEmpty()
                                                       ? QStringLiteral("вход не выполнен")
                                                       : plugin->SignInFailure));
        return nullptr;
    }
    return plugin;
}

// The text of a signature type, or its number when it has none.
QString signTypeText(int signType) {
    db::Query q(
        DM->OSMain,
        QStringLiteral("select TEXT from %1.SSIGN where ID_SSIGN = :T").arg(DM->OSMain.schema()));
    q.bind(QStringLiteral("T"), signType);
    q.execute();
    return q.next() ? q.field(0).toString() : QString::number(signType);
}

} // namespace

// One stored signature of a document: its type, the plug-in that made it, its bytes and key.
struct StoredSignature {
    int type = 0;
    int plugin = 0;
    QByteArray sign;
    QString keyId;
};

// What a check of a document reads besides its record: its signatures, and the refusal its copy
// under the same node and number gives (or why copies could not be looked up).
struct StoredSignatures {
    std::vector<StoredSignature> list;
    QString error; // the signatures could not be read: why
    std::optional<SignCheck> twin;
};

SignCheck TDoc::verifySignature(const QString &prefix, CryptPlugin &plugin, int signType,
                                const QByteArray &signature, const QString &keyId, const char *text,
                                bool direct) {
    if (signature.size() > plugin.SignatureSize)
        return fails(prefix + QStringLiteral(" -  ошибка: длина подписи %1 превышает размер "
                                             "буфера %2")
                                  .arg(signature.size())
                                  .arg(plugin.SignatureSize));
    SignLayout &layout = signLayout();
    const SignData d = signData(*this, layout, plugin, text, direct, 1);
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
        CryptPluginLock guard(plugin);
        fitBuffers(plugin);
        memcpy(plugin.SignatureBuffer.data(), signature.constData(), size_t(signature.size()));
        int32_t signatureLength = int32_t(signature.size());
        const QByteArray key = TextToAnsi(keyId);
        result = plugin.CryptCheck(d.bytes.constData(), int32_t(d.bytes.size()),
                                   plugin.SignatureBuffer.constData(), &signatureLength,
                                   key.constData());
    }
    if (result != 0) {
        const QString text = QStringLiteral("Проверка подписи плагином ") + plugin.Name +
                             QStringLiteral(" документа формы ") + QString::number(FormCode) +
                             QStringLiteral(", идентификатор платежа ") + QString::number(DocId) +
                             QStringLiteral(" - ошибка ") + plugin.ErrorText(result);
        CreateJournalEvent(70, text, QString(), QString(), 1);
        return fails(text);
    }
    const QString refused = keyPermissionError(*this, layout, keyId, signType, plugin.Id);
    if (refused.isEmpty())
        return {};
    if (refused.startsWith(PermissionLookupFailed))
        return unjudged(prefix + refused, refused.mid(4));
    return fails(prefix + refused);
}

SignCheck TDoc::checkSignature(int signType, int pluginId, const char *text, bool direct) {
    if (SignTable.isEmpty())
        return fails(QStringLiteral("Для формы документа ") + QString::number(FormCode) +
                     QStringLiteral(", идентификатор ") + QString::number(DocId) +
                     QStringLiteral(" не предусмотрена проверка подписи"));
    const QString prefix = checkPrefix(*this);
    if (std::optional<SignCheck> twin = twinOf(*this, prefix))
        return *twin;
    SignCheck verdict;
    CryptPlugin *plugin = checkingPlugin(prefix, pluginId, &verdict);
    if (!plugin)
        return verdict;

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
    return verifySignature(prefix, *plugin, signType, signature, keyId, text, direct);
}

bool TDoc::ChkSign(int signType, int pluginId, const char *text, bool direct) {
    const SignCheck c = checkSignature(signType, pluginId, text, direct);
    if (c.ok())
        return true;
    return fail(*this, c.text);
}

SignCheck TDoc::judgeSignatures(int signType, const StoredSignatures &stored) {
    const auto named = [this](SignCheck c) {
        c.text = DocumentStaffName(*this) + QStringLiteral(": ") + c.text;
        return c;
    };
    if (!stored.error.isEmpty()) {
        const QString why = QStringLiteral("ошибка при поиске подписей: ") + stored.error;
        return unjudged(DocumentStaffName(*this) + QStringLiteral(": ") + why, why);
    }
    if (stored.list.empty()) {
        QString what = QStringLiteral(": документ не подписан");
        if (signType != 0) {
            try {
                what = QStringLiteral(": нет подписи \"%1\"").arg(signTypeText(signType));
            } catch (const std::exception &e) {
                const QString why =
                    QStringLiteral("ошибка при поиске подписей: ") + ExceptionText(e);
                return unjudged(DocumentStaffName(*this) + QStringLiteral(": ") + why, why);
            }
        }
        return fails(DocumentStaffName(*this) + what, true);
    }
    if (stored.twin)
        return named(*stored.twin);
    const QString prefix = checkPrefix(*this);
    for (const StoredSignature &s : stored.list) {
        SignCheck verdict;
        CryptPlugin *plugin = checkingPlugin(prefix, s.plugin, &verdict);
        if (plugin)
            verdict = verifySignature(prefix, *plugin, s.type, s.sign, s.keyId, nullptr, false);
        if (!verdict.ok())
            return named(std::move(verdict));
    }
    return {};
}

namespace {

// The signatures of the documents in the signature table, SIGN not null, of the type (0: every
// type), by document and type; the condition on the documents' key and its binds.
void readSignatures(const TDoc &doc, const QString &keyCondition, const QVariantMap &binds,
                    int signType, const std::function<void(qint64 id, StoredSignature s)> &take) {
    db::Query q(DM->OSMain, QStringLiteral("select ") + doc.KeyColumn +
                                QStringLiteral(", ID_SSIGN, ID_SCRYPTOSYS, SIGN, KEYID from ") +
                                doc.SignTable + QStringLiteral(" where ") + keyCondition +
                                QStringLiteral(" and SIGN is not null") +
                                (signType != 0 ? QStringLiteral(" and ID_SSIGN = :T") : QString()) +
                                QStringLiteral(" order by ") + doc.KeyColumn +
                                QStringLiteral(", ID_SSIGN"));
    for (auto it = binds.begin(); it != binds.end(); ++it)
        q.bind(it.key(), it.value());
    if (signType != 0)
        q.bind(QStringLiteral("T"), signType);
    q.execute();
    while (q.next())
        take(q.field(0).toLongLong(), {q.field(1).toInt(), q.field(2).toInt(),
                                       q.field(3).toByteArray(), q.field(4).toString()});
}

} // namespace

SignCheck TDoc::CheckSignatures(int signType) {
    if (signType == 0 && !KeepsSignatures)
        return {};
    if (SignTable.isEmpty())
        return fails(DocumentStaffName(*this) +
                     QStringLiteral(": форма документа не хранит подписей"));
    StoredSignatures stored;
    try {
        readSignatures(
            *this, KeyColumn + QStringLiteral(" = :ID"), {{QStringLiteral("ID"), DocId}}, signType,
            [&stored](qint64, StoredSignature s) { stored.list.push_back(std::move(s)); });
    } catch (const std::exception &e) {
        stored.error = ExceptionText(e);
    }
    if (!stored.list.empty())
        stored.twin = twinOf(*this, checkPrefix(*this));
    return judgeSignatures(signType, stored);
}

namespace {

// The condition on a key of a block of documents read together: " in (:K0, …)", SignBlockRows
// binds, a short block filled with its last key.
QString blockCondition() {
    QStringList names;
    for (int i = 0; i < SignBlockRows; ++i)
        names << QStringLiteral(":K%1").arg(i);
    return QStringLiteral(" in (") + names.join(QStringLiteral(", ")) + u')';
}

QString documentIdName(qint64 id) {
    return QStringLiteral("Документ ИД %1: ").arg(id);
}

SignCheck changedSince(qint64 id) {
    return {SignVerdict::Changed, documentIdName(id) + DocumentNotFoundText(), {}, false};
}

// A form's documents checked many at a time: the layout's column types and key permissions held
// for the whole check, so that a document costs no statement of its own.
class PinnedLayout {
public:
    explicit PinnedLayout(SignLayout &layout) : layout_(layout) {
        layout_.pinned = true;
        layout_.permitted.clear();
    }
    ~PinnedLayout() {
        layout_.pinned = false;
        layout_.permitted.clear();
    }
    PinnedLayout(const PinnedLayout &) = delete;
    PinnedLayout &operator=(const PinnedLayout &) = delete;

private:
    SignLayout &layout_;
};

} // namespace

std::vector<SignCheck> TDoc::checkBlocks(const std::vector<SignCheckRow> &rows, int signType) {
    std::vector<SignCheck> out(rows.size());
    // A form that keeps no signatures asks only that the document is still at the version read.
    std::vector<size_t> open;
    for (size_t i = 0; i < rows.size(); ++i) {
        const SignCheckRow &r = rows[i];
        if (r.storedVersion && signType == 0 && !KeepsSignatures) {
            if (r.version != 0 && *r.storedVersion != r.version)
                out[i] = changedSince(r.id);
        } else {
            open.push_back(i);
        }
    }
    if (open.empty())
        return out;
    const bool readsSignatures = (signType != 0 || KeepsSignatures) && !SignTable.isEmpty();
    std::optional<PinnedLayout> pin;
    const QString S = DM->OSMain.schema();
    const QString in = blockCondition();
    for (size_t first = 0; first < open.size(); first += SignBlockRows) {
        const size_t last = std::min(open.size(), first + SignBlockRows);
        QList<qint64> ids;
        QVariantMap binds;
        for (int k = 0; k < SignBlockRows; ++k) {
            const qint64 id = rows[open[std::min(first + k, last - 1)]].id;
            if (first + k < last)
                ids << id;
            binds.insert(QStringLiteral("K%1").arg(k), id);
        }
        const auto each = [&](const std::function<SignCheck(const SignCheckRow &)> &judge) {
            for (size_t j = first; j < last; ++j)
                out[open[j]] = judge(rows[open[j]]);
        };
        if (!openBlock(in, binds)) {
            const QString why = LastError;
            each([&why](const SignCheckRow &r) {
                return unjudged(documentIdName(r.id) + why, why);
            });
            continue;
        }
        // The column types are confirmed once for the whole check, on the first records read.
        if (readsSignatures && !pin) {
            SignLayout &layout = signLayout();
            try {
                layout.refresh(*this);
            } catch (const std::exception &) {
                // each document's sign buffer reads them again and says why it cannot
            }
            pin.emplace(layout);
        }
        QHash<qint64, StoredSignatures> stored;
        if (readsSignatures) {
            try {
                readSignatures(*this, KeyColumn + in, binds, signType,
                               [&stored](qint64 id, StoredSignature s) {
                                   stored[id].list.push_back(std::move(s));
                               });
            } catch (const std::exception &e) {
                for (qint64 id : ids)
                    stored[id].error = ExceptionText(e);
            }
        }
        // The copies under the documents' numbers, for those that have signatures to judge.
        QHash<qint64, qint64> twins;
        std::optional<QString> twinsFailed;
        if (IsPayment && !stored.isEmpty()) {
            try {
                db::Query q(DM->OSMain,
                            QStringLiteral("select p.ID_PAYM, min(o.ID_PAYM) from %1.PAYM p join "
                                           "%1.PAYM o on o.NODEID = p.NODEID and o.NODEPAYMENTID "
                                           "= p.NODEPAYMENTID and o.ID_PAYM <> p.ID_PAYM where "
                                           "p.ID_PAYM")
                                    .arg(S) +
                                in + QStringLiteral(" group by p.ID_PAYM"));
                for (auto it = binds.begin(); it != binds.end(); ++it)
                    q.bind(it.key(), it.value());
                q.execute();
                while (q.next())
                    twins.insert(q.field(0).toLongLong(), q.field(1).toLongLong());
            } catch (const std::exception &e) {
                twinsFailed = ExceptionText(e);
            }
        }
        QHash<qint64, int> rowOf;
        const int key = DataSet->fieldIndex(MainTable + u'8' + KeyColumn);
        for (int row = 0; row < DataSet->fetchedRows(); ++row)
            rowOf.insert(DataSet->value(row, key).toLongLong(), row);
        each([&](const SignCheckRow &r) {
            const int row = rowOf.value(r.id, -1);
            if (row < 0)
                return changedSince(r.id);
            Version = r.version; // a form without a version column keeps the one read
            selectRecord(row);
            if (r.version != 0 && Version != r.version)
                return changedSince(r.id);
            if (!readsSignatures) // answered without reading the database
                return CheckSignatures(signType);
            StoredSignatures &s = stored[r.id];
            if (!s.list.empty() && mayHaveTwin(*this)) {
                const QString prefix = checkPrefix(*this);
                if (twinsFailed)
                    s.twin = twinLookupFailed(prefix, *twinsFailed);
                else if (const auto other = twins.constFind(r.id); other != twins.constEnd())
                    s.twin = twinRefusal(prefix, *other);
            }
            return judgeSignatures(signType, s);
        });
    }
    DataSet->close();
    return out;
}

std::vector<SignCheck> CheckDocumentsSignatures(int formId, const std::vector<SignCheckRow> &rows,
                                                int signType) {
    TDoc *doc = nullptr;
    try {
        doc = AcquireDoc(formId, 0, 0);
    } catch (const std::exception &e) {
        std::vector<SignCheck> out;
        for (const SignCheckRow &r : rows)
            out.push_back(unjudged(documentIdName(r.id) + ExceptionText(e), ExceptionText(e)));
        return out;
    }
    struct Release {
        TDoc *doc;
        ~Release() { doc->InUse = false; }
    } release{doc};
    return doc->checkBlocks(rows, signType);
}

void SignInForSignatureChecks(const QList<qint64> &paymentIds) {
    if (paymentIds.isEmpty())
        return;
    const QString in = blockCondition();
    // The distinct values of the first column of the statement over the ids, a block at a time.
    const auto valuesOf = [&](const QString &sql, QSet<qint64> &out) {
        db::Query q(DM->OSMain, sql);
        for (qsizetype first = 0; first < paymentIds.size(); first += SignBlockRows) {
            const qsizetype last = qMin(paymentIds.size(), first + SignBlockRows) - 1;
            for (int k = 0; k < SignBlockRows; ++k)
                q.bind(QStringLiteral("K%1").arg(k), paymentIds.at(qMin(first + k, last)));
            q.execute();
            while (q.next())
                out.insert(q.field(0).toLongLong());
        }
    };
    QSet<qint64> forms, plugins;
    valuesOf(QStringLiteral("select distinct ID_NFORM from %1.PAYM where ID_PAYM")
                     .arg(DM->OSMain.schema()) +
                 in,
             forms);
    QSet<QString> signTables;
    for (qint64 form : forms) {
        TDoc *doc = nullptr;
        try {
            doc = AcquireDoc(int(form), 0, 0);
        } catch (const std::exception &) {
            continue; // the check says why the form's documents cannot be judged
        }
        const QString signTable = doc->SignTable, keyColumn = doc->KeyColumn;
        const bool keeps = doc->KeepsSignatures;
        doc->InUse = false;
        if (!keeps || signTable.isEmpty() || signTables.contains(signTable))
            continue;
        signTables.insert(signTable);
        valuesOf(QStringLiteral("select distinct ID_SCRYPTOSYS from ") + signTable +
                     QStringLiteral(" where SIGN is not null and ") + keyColumn + in,
                 plugins);
    }
    for (qint64 id : plugins)
        if (CryptPlugin *plugin = FindCryptPluginById(int(id)))
            InitCryptPlugin(plugin, false);
}

SignCheck CheckDocumentSignatures(int formId, qint64 id, qint64 version, int signType,
                                  std::optional<qint64> storedVersion) {
    return CheckDocumentsSignatures(formId, {{id, version, storedVersion}}, signType).front();
}
