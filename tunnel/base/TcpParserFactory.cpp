/*
 * Creates the three framing parsers; callers see only the TcpParser interface and own the
 * reference each new object starts with.
 */
#include "tunnel/base/TcpParserFactory.h"

#include "tunnel/base/ByteParser.h"
#include "tunnel/base/HttpParser.h"
#include "tunnel/base/SimpleParser.h"

TcpParser* TcpParserFactory::createHttpParser()
{
    return new HttpParser();
}

TcpParser* TcpParserFactory::createSimpleParser()
{
    return new SimpleParser();
}

TcpParser* TcpParserFactory::createBytesParser()
{
    return new ByteParser();
}
