#include <gtest/gtest.h>

#include <QPixmap>
#include <QString>

// Every image the windows name is compiled in and decodes.
TEST(Resources, EveryImageLoads)
{
    for (const char* name :
         {":/images/tessaron_logo.png", ":/images/kestrova_logo_trans_smaller.png", ":/images/icon32x32_trans.png",
          ":/images/general.png", ":/images/sip.png", ":/images/proxy.png"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(QPixmap(QString::fromLatin1(name)).isNull());
    }
}
