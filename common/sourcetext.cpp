#include "common/sourcetext.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

namespace {

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 if none starts there.
// Rejects overlong forms, surrogates and code points above U+10FFFF.
int valid_sequence_length(const QByteArray &bytes, qsizetype i)
{
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80)
        return 1;
    int length = 0;
    unsigned char min = 0x80;
    unsigned char max = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            min = 0xA0;
        else if (lead == 0xED)
            max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            min = 0x90;
        else if (lead == 0xF4)
            max = 0x8F;
    } else {
        return 0;
    }
    if (i + length > bytes.size())
        return 0;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < min || second > max)
        return 0;
    for (int k = 2; k < length; ++k) {
        if (!is_continuation(static_cast<unsigned char>(bytes[i + k])))
            return 0;
    }
    return length;
}

// Copies bytes, leaving out every byte that does not begin a valid UTF-8 sequence.
QByteArray without_invalid_sequences(const QByteArray &bytes)
{
    QByteArray valid;
    valid.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        const int length = valid_sequence_length(bytes, i);
        if (length == 0) {
            ++i;
            continue;
        }
        valid.append(bytes.constData() + i, length);
        i += length;
    }
    return valid;
}

} // namespace

namespace SourceText {

QString decode(const QByteArray &bytes)
{
    // QStringDecoder would replace bad input with U+FFFD, which cannot be told apart from a real
    // U+FFFD in the file, so invalid sequences are removed first and the rest decodes cleanly.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        text = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom)
                   .decode(without_invalid_sequences(bytes));
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

QByteArray encode(const QString &text)
{
#ifdef Q_OS_WIN
    QString withLineEndings = text;
    withLineEndings.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return withLineEndings.toUtf8();
#else
    return text.toUtf8();
#endif
}

ReadResult read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {false, {}, file.errorString()};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {false, {}, file.errorString()};
    return {true, decode(bytes), {}};
}

QString write(const QString &path, const QString &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    const QByteArray bytes = encode(text);
    if (file.write(bytes) != bytes.size() || !file.commit())
        return file.errorString();
    return {};
}

} // namespace SourceText
