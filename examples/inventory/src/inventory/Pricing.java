package inventory;

/** How a store turns an item into a price. Interface methods have no body: they are not indexed. */
public interface Pricing {
    long priceOf(Item item);

    static Pricing listPrice() {
        return new ListPrice();
    }

    final class ListPrice implements Pricing {
        public long priceOf(Item item) {
            return item.priceCents();
        }
    }
}
