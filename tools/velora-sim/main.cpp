/*
 * Starts the simulated server from the command line. It forces an offscreen platform unless one is
 * already set, then reads and range-checks the port and step-time options. It loads the data file,
 * or the built-in data when none is named, and checks it with SimData::parse. It then builds
 * VeloraSim from the checked data, sets the control side's step delay and listens on the loopback
 * address before entering the event loop. Bad options exit with 2; unreadable or invalid data and
 * a failed listen exit with 1.
 */
#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>

#include <clocale>
#include <cstdio>

#include "simcontrol.h"
#include "simdata.h"
#include "simhttpserver.h"
#include "velorasim.h"

// The simulated Velora server: answers the client's requests on 127.0.0.1
// from a small data file, for trying the client out and for demonstrations.
int main(int argc, char *argv[])
{
    // The slide labels are drawn with fonts, which need a GUI application;
    // the server shows no window, so it needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform variable is read when the application object is built, so it has to be set on
    // the lines above first.
    QGuiApplication app(argc, argv);
    // The numeric locale is set after the application exists, so the printf-style %f in replies
    // always writes a point as the decimal separator.
    std::setlocale(LC_NUMERIC, "C");
    QGuiApplication::setApplicationName(QStringLiteral("velora-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated Velora server for the Tavro client (127.0.0.1 only).\n"
                       "\n"
                       "It serves sign-in, the microscope list, control times and reservations,\n"
                       "the slide pictures, and whole control sessions: session tickets, stage\n"
                       "moves and autofocus, video frames of a synthetic stained slide, focus\n"
                       "stacks and acquisition jobs (each job taken is written to the log).\n"
                       "\n"
                       "To try it: sign in as demo with the password velora, select Scope A,\n"
                       "press Reserve Now, then Control Scope."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port to listen on (default 8642)."),
                                        QStringLiteral("N"), QStringLiteral("8642"));
    const QCommandLineOption dataOption(
        QStringLiteral("data"),
        QStringLiteral("Data file with accounts, microscopes and reservations "
                       "(default: the built-in one)."),
        QStringLiteral("FILE"));
    const QCommandLineOption stepOption(
        QStringLiteral("step-ms"),
        QStringLiteral("Milliseconds each step of a stage move or autofocus takes, and each "
                       "z move of a focus stack (default 150; 0 answers at once)."),
        QStringLiteral("MS"), QStringLiteral("150"));
    parser.addOption(portOption);
    parser.addOption(dataOption);
    parser.addOption(stepOption);
    // Exits the program for --help and for unknown options before any of the checks below run.
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    // toUInt fails on negatives and on text that is not a number, but it accepts values too wide
    // for quint16; for example, "70000" is refused here. A port of 0 passes this check.
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "velora-sim: bad port \"%s\"\n", qPrintable(parser.value(portOption)));
        return 2;
    }

    bool stepOk = false;
    const uint stepMs = parser.value(stepOption).toUInt(&stepOk);
    // The bound keeps the delay in range for the int cast later; "0" passes and makes every reply
    // immediate.
    if (!stepOk || stepMs > 10000) {
        std::fprintf(stderr, "velora-sim: bad step time \"%s\" (0 to 10000 ms)\n",
                     qPrintable(parser.value(stepOption)));
        return 2;
    }

    QByteArray json;
    QString source = QStringLiteral("built-in data");
    if (parser.isSet(dataOption)) {
        source = parser.value(dataOption);
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "velora-sim: cannot read %s: %s\n", qPrintable(source),
                         qPrintable(file.errorString()));
            return 1;
        }
        json = file.readAll();
    } else {
        // If the built-in resource cannot be opened this is empty, and parse then reports invalid
        // JSON rather than starting with no data.
        json = SimData::bundled();
    }
    SimData::Data data;
    QString error;
    if (!SimData::parse(json, &data, &error)) {
        std::fprintf(stderr, "velora-sim: %s: %s\n", qPrintable(source), qPrintable(error));
        return 1;
    }

    VeloraSim sim(data);
    // Set before the server exists, so the first request already sees the chosen delay.
    sim.control().setStepDelay(int(stepMs));
    SimHttpServer server(&sim);
    const quint16 listening = server.listenLocal(quint16(port));
    // listenLocal returns the port it bound, and 0 when it could not bind.
    if (!listening) {
        std::fprintf(stderr, "velora-sim: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    // Prints the bound port rather than the requested one.
    std::printf("velora-sim: serving %s on http://127.0.0.1:%u/ (accounts: %s)\n",
                qPrintable(source), unsigned(listening),
                qPrintable(sim.logins().join(QStringLiteral(", "))));
    // Without the flush, piped output would stay buffered while exec blocks, and the line might
    // never appear.
    std::fflush(stdout);
    return app.exec();
}
