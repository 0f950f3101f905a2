#include "app/ide.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    IDE window;
    window.show();
    return QApplication::exec();
}
