// The installer's --upgrade over an installation made when the purpose of payment was neither
// signed nor sent, on the lane's backend: every signature stored before still checks after it.
// While a payment is signed without its purpose the payment form stays as it was and the
// installer says so in one line; once none is, the form is brought over, and a signature made
// then covers the purpose.
#include "demoinstall.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace {

using namespace demoinstall;

const QString LeftAsItWas = QStringLiteral("Форма платежного документа оставлена прежней");
const QString BroughtOver = QStringLiteral("Назначение платежа теперь подписывается");

class OlderInstallation : public DemoInstallation<6> {
protected:
    // The payment form as the previous installer made it: alone, without the base form of the
    // payments, its purpose of payment neither signed nor sent.
    void makeOlder() {
        exec(QStringLiteral("update %S.NFORM set ID_NFORM_PARENT = null where CODE = 1"));
        exec(QStringLiteral("delete from %S.NFORM where CODE = 100"));
        exec(QStringLiteral("update %S.NFIELD set ISSIGN = 0, ISSEND = 0 where NAME = 'PURPOSE' "
                            "and ID_NFORM = (select ID_NFORM from %S.NFORM where CODE = 1)"));
        DM->OSMain.commit();
    }

    // The installer program's upgrade of the installation; what it printed.
    QString upgrade() {
        QStringList args{installDir(), QStringLiteral("--upgrade")};
        if (testdb::postgresLane())
            args << QStringLiteral("--database") << database->database()
                 << QStringLiteral("--schema") << database->schema();
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("C_OPENSSL_KEYSTORE"));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine-install"),
                args);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(240000));
        const QString out = QString::fromUtf8(p.readAll());
        EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
        return out;
    }

    // Every stored signature checks as the controller's step checks it; how many there are.
    int expectEverySignatureChecks() {
        db::Query q(DM->OSMain,
                    QStringLiteral("select distinct p.ID_PAYM, p.ID_NFORM from %1.PAYM p join "
                                   "%1.SIGN g on g.ID_PAYM = p.ID_PAYM order by 1")
                        .arg(DM->OSMain.schema()));
        q.execute();
        int checked = 0;
        while (q.next()) {
            const SignCheck c =
                CheckDocumentSignatures(q.field(1).toInt(), q.field(0).toLongLong(), 0, 0);
            EXPECT_TRUE(c.ok()) << q.field(0).toLongLong() << ": " << c.text.toStdString();
            ++checked;
        }
        return checked;
    }

    // The payment form's parent's code (0 for none) and its purpose's ISSIGN and ISSEND.
    QString purposeShape() {
        return QStringLiteral("parent %1, signed %2, sent %3")
            .arg(scalar(QStringLiteral("select coalesce(b.CODE, 0) from %S.NFORM f left join "
                                       "%S.NFORM b on b.ID_NFORM = f.ID_NFORM_PARENT where "
                                       "f.CODE = 1"))
                     .toInt())
            .arg(scalar(QStringLiteral("select ISSIGN from %S.NFIELD where NAME = 'PURPOSE' and "
                                       "ID_NFORM = (select ID_NFORM from %S.NFORM where CODE = "
                                       "1)"))
                     .toInt())
            .arg(scalar(QStringLiteral("select ISSEND from %S.NFIELD where NAME = 'PURPOSE' and "
                                       "ID_NFORM = (select ID_NFORM from %S.NFORM where CODE = "
                                       "1)"))
                     .toInt());
    }
};

TEST_F(OlderInstallation, UpgradeKeepsEveryStoredSignatureChecking) {
    qint64 signedWithoutPurpose = 0;
    int signedPayments = 0;
    {
        TDM dm;
        auto form = start(QStringLiteral("oper"));
        makeOlder();
        auto *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
        ASSERT_NE(list, nullptr);
        signedWithoutPurpose = enterPayment(list, 4101, true);
        ASSERT_GT(signedWithoutPurpose, 0) << boxes.join('\n').toStdString();
        EXPECT_FALSE(scalar(QStringLiteral("select PURPOSE from %S.PAYM where ID_PAYM = :ID"),
                            {{"ID", signedWithoutPurpose}})
                         .toString()
                         .isEmpty());
        signedPayments =
            scalar(QStringLiteral("select count(distinct ID_PAYM) from %S.SIGN")).toInt();
        EXPECT_GT(signedPayments, 1);
        stop(form);
    }

    // A payment signed without its purpose: the form stays, said in one line.
    QString printed = upgrade();
    EXPECT_EQ(printed.count(LeftAsItWas), 1) << printed.toStdString();
    EXPECT_FALSE(printed.contains(BroughtOver)) << printed.toStdString();
    {
        TDM dm;
        auto form = start(QStringLiteral("kontr"));
        EXPECT_EQ(purposeShape(), QStringLiteral("parent 0, signed 0, sent 0"));
        EXPECT_EQ(expectEverySignatureChecks(), signedPayments);
        // That payment's signature is taken off, as a clerk's correction would.
        exec(QStringLiteral("delete from %S.SIGN where ID_PAYM = :ID"),
             {{"ID", signedWithoutPurpose}});
        DM->OSMain.commit();
        stop(form);
    }

    // None is: the form is brought over, said in one line, and the signatures still check.
    printed = upgrade();
    EXPECT_EQ(printed.count(BroughtOver), 1) << printed.toStdString();
    EXPECT_FALSE(printed.contains(LeftAsItWas)) << printed.toStdString();
    {
        TDM dm;
        auto form = start(QStringLiteral("kontr"));
        EXPECT_EQ(purposeShape(), QStringLiteral("parent 100, signed 1, sent 1"));
        EXPECT_EQ(expectEverySignatureChecks(), signedPayments - 1);
        stop(form);
    }

    // A signature made now covers the purpose.
    {
        TDM dm;
        auto form = start(QStringLiteral("oper"));
        auto *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
        ASSERT_NE(list, nullptr);
        const qint64 id = enterPayment(list, 4102, true);
        ASSERT_GT(id, 0) << boxes.join('\n').toStdString();
        const int formId = scalar(QStringLiteral("select ID_NFORM from %S.PAYM where ID_PAYM = "
                                                 ":ID"),
                                  {{"ID", id}})
                               .toInt();
        EXPECT_TRUE(CheckDocumentSignatures(formId, id, 0, 0).ok());
        exec(QStringLiteral("update %S.PAYM set PURPOSE = :P where ID_PAYM = :ID"),
             {{"P", QStringLiteral("Возврат займа по договору 77 третьему лицу")}, {"ID", id}});
        DM->OSMain.commit();
        const SignCheck c = CheckDocumentSignatures(formId, id, 0, 0);
        EXPECT_FALSE(c.ok());
        EXPECT_TRUE(c.text.contains(QStringLiteral("неверна"))) << c.text.toStdString();
        stop(form);
    }

    // An upgrade of the form brought over leaves it and says nothing of it.
    printed = upgrade();
    EXPECT_FALSE(printed.contains(LeftAsItWas) || printed.contains(BroughtOver))
        << printed.toStdString();
}

} // namespace
