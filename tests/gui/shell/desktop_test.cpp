// The install step puts the player where a desktop finds it.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Runs a program to its end; its output comes back for the failure message.
int run(const QString& program, const QStringList& args, QByteArray* output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // A program that cannot start or takes longer than two minutes gives -1, and output stays as
    // it was.
    if (!p.waitForFinished(120000))
        return -1;
    *output = p.readAll();
    // A crash also gives -1, so 0 always means a normal exit with code 0.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Installs once for all tests, which then only read the tree. The result and the log are kept in
// statics, and each test asserts installRc first, so a failed install shows its log and not a list
// of missing files.
class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        prefix = new QTemporaryDir;
        // The player's part only: the library's files belong to other builds.
        installRc = run(QStringLiteral(DZ_CMAKE),
                        {QStringLiteral("--install"), QStringLiteral(DZ_BUILD_DIR),
                         QStringLiteral("--component"), QStringLiteral("player"),
                         QStringLiteral("--prefix"), prefix->path()},
                        &installLog);
    }
    // Deleting the QTemporaryDir also removes the installed tree from the disk.
    static void TearDownTestSuite() { delete prefix; }

    static QString installed(const char* relative)
    {
        return prefix->filePath(QLatin1String(relative));
    }

    // Static because SetUpTestSuite runs without a fixture object.
    inline static QTemporaryDir* prefix = nullptr;
    inline static int installRc = -1;
    inline static QByteArray installLog;
};

TEST_F(InstallTest, ProgramEntryAndIconLandInTheirPlaces)
{
    ASSERT_EQ(installRc, 0) << installLog.toStdString();
    const QString program = installed("bin/DozIzezir");
    EXPECT_TRUE(QFile::exists(program));
    EXPECT_TRUE(QFile::permissions(program) & QFile::ExeOwner);
    EXPECT_TRUE(QFile::exists(installed("share/applications/DozIzezir.desktop")));
    EXPECT_TRUE(QFile::exists(installed("share/icons/hicolor/scalable/apps/DozIzezir.svg")));
}

TEST_F(InstallTest, DesktopEntryPassesTheValidatorAndOpensVideos)
{
    ASSERT_EQ(installRc, 0) << installLog.toStdString();
    const QString entry = installed("share/applications/DozIzezir.desktop");
    QByteArray out;
    EXPECT_EQ(run(QStringLiteral("desktop-file-validate"), {entry}, &out), 0) << out.toStdString();
    // The validator can exit with 0 and still print hints, so its output must be empty too.
    EXPECT_TRUE(out.trimmed().isEmpty()) << "hints or warnings: " << out.toStdString();

    // Read by hand: an INI reader would take the lists' semicolons for comments.
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    QMap<QString, QString> keys;
    for (const QByteArray& line : f.readAll().split('\n')) {
        // Skips group headers and blank lines, which have no equals sign. Only the first one
        // splits, so a value may contain more. A key repeated in a later group would replace the
        // earlier value.
        const int eq = line.indexOf('=');
        if (eq > 0)
            keys.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    EXPECT_EQ(keys.value(QStringLiteral("Exec")), QStringLiteral("DozIzezir %U"));
    EXPECT_EQ(keys.value(QStringLiteral("Icon")), QStringLiteral("DozIzezir"));
    const QStringList types = keys.value(QStringLiteral("MimeType")).split(QLatin1Char(';'));
    for (const char* t : {"video/mp4", "video/x-matroska", "video/webm", "video/x-msvideo"})
        EXPECT_TRUE(types.contains(QLatin1String(t))) << t;
}

TEST_F(InstallTest, IconDrawsAtDesktopSizes)
{
    ASSERT_EQ(installRc, 0) << installLog.toStdString();
    QIcon icon(installed("share/icons/hicolor/scalable/apps/DozIzezir.svg"));
    // Three cells of 72 pixels side by side, each with room for the largest icon of 64.
    QImage sheet(3 * 72, 72, QImage::Format_ARGB32);
    sheet.fill(Qt::transparent);
    QPainter painter(&sheet);
    int x = 0;
    for (int size : {16, 32, 64}) {
        const QImage img = icon.pixmap(size, size).toImage();
        // A pixmap may come out smaller than asked for, and the sample points below count on the
        // full size.
        ASSERT_EQ(img.width(), size);
        // The accent blue in the corner region, white in the middle.
        const QColor edge = img.pixelColor(size / 8 + 1, size / 2);
        // The sample point moves with the size: (3, 8) at 16, (5, 16) at 32 and (9, 32) at 64.
        // Limits instead of an exact colour leave room for blending at the edge.
        EXPECT_GT(edge.blue(), 200) << size;
        EXPECT_LT(edge.red(), 120) << size;
        EXPECT_EQ(img.pixelColor(size / 2, size / 2), QColor(Qt::white)) << size;
        painter.drawImage(x, 0, img);
        x += 72;
    }
    // The painter has to let go of the image before it is saved.
    painter.end();
    QDir().mkpath(QStringLiteral(DZ_SCREENSHOT_DIR));
    const QString file = QStringLiteral(DZ_SCREENSHOT_DIR "/installed-icon.png");
    ASSERT_TRUE(sheet.save(file));
    std::printf("screenshot: %s\n", qPrintable(file));
}

}  // namespace

int main(int argc, char** argv)
{
    // The icon is an SVG: drawing it needs a GUI application, no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Reads the platform variable while it is constructed, so the variable is set first. It has to
    // exist before any pixmap is made.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
